// Start-up time up to the point where the servers would start: opening the database and
// creating or loading the identity. A first start makes three RSA-4096 keys; later starts load.
// Prints figures; fails nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/store/store.h"

using namespace ferncask::core;
using Clock = std::chrono::steady_clock;

static double StartOnce() {
  const auto begin = Clock::now();
  if (!db::InitDb().ok() || !store::InitStore().ok()) {
    std::fprintf(stderr, "start failed\n");
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  store::WaitForDeferredStores();
  db::CloseDb();
  return ms;
}

int main(int argc, char** argv) {
  const int firstStarts = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-startup-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  ferncask::log::SetLevel(ferncask::log::Level::kWarn);
  datadir::SetDataDir(tmpl);
  for (int i = 0; i < firstStarts; ++i) {
    std::filesystem::remove_all(tmpl);
    std::filesystem::create_directory(tmpl);
    std::printf("first start (3 x RSA-4096):  %8.1f ms\n", StartOnce());
  }
  double total = 0;
  const int later = 20;
  for (int i = 0; i < later; ++i) total += StartOnce();
  std::printf("later start (mean of %d):    %8.2f ms\n", later, total / later);
  std::filesystem::remove_all(tmpl);
  return 0;
}
