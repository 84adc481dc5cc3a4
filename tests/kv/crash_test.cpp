// Crash safety: a writer process is killed with SIGKILL at random moments while it commits;
// after every kill the file must pass both checks (ours and the reference's) and hold exactly
// the state of the last commit the writer reported, or of the one after it.
//
// The writer is this test binary itself, started again with FERNCASK_KV_CRASH_WRITER set; a
// static initializer catches that before GoogleTest runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kv/db.h"
#include "kv/kv_helpers.h"
#include "kv/tools.h"

using namespace ferncask;
using namespace kvtest;

namespace {

constexpr char kWriterEnv[] = "FERNCASK_KV_CRASH_WRITER";

size_t TxSize(uint64_t i) { return i % 9 == 8 ? 150 : 1 + i % 20; }

// Both sides derive the same generator from the file's current content and the run number.
Gen GenFor(uint64_t run, const std::string& dump) { return Gen(1000 + run, ParseDump(dump)); }

// The writer: commit generated transactions until killed, writing one byte per commit.
int Writer(const std::string& arg) {
  size_t bar = arg.find('|');
  std::string path = arg.substr(0, bar);
  uint64_t run = std::stoull(arg.substr(bar + 1));
  auto db = kv::Db::Open(path);
  if (!db) {
    std::fprintf(stderr, "writer: open: %s\n", db.error().text().c_str());
    return 2;
  }
  std::string dump;
  if (Status s = (*db)->View([&](kv::Tx& tx) { return kv::Dump(tx, &dump, true); }); !s) return 3;
  Gen gen = GenFor(run, dump);
  for (uint64_t i = 0; i < 100000; ++i) {
    auto r = kv::RunScript(**db, gen.Tx(TxSize(i)));
    if (!r) {
      std::fprintf(stderr, "writer: %s\n", r.error().text().c_str());
      return 4;
    }
    if (::write(1, "c", 1) != 1) return 5;
  }
  return 0;
}

const int writer_hook = [] {
  if (const char* arg = std::getenv(kWriterEnv)) ::_exit(Writer(arg));
  return 0;
}();

TEST(KvCrash, KilledWritersLeaveThePreviousOrNextState) {
  ASSERT_EQ(writer_hook, 0);
  std::string dbref = Dbref();
  ASSERT_FALSE(dbref.empty());
  std::string dir = TempDir();
  std::string path = dir + "/db";
  std::mt19937_64 rng(7);
  auto start = std::chrono::steady_clock::now();
  int kills = 0, torn = 0;

  for (uint64_t run = 0; run < 400 && std::chrono::steady_clock::now() - start < std::chrono::seconds(80); ++run) {
    std::string before = std::filesystem::exists(path) ? OurDump(path, true) : "";
    if (before.empty()) {
      ASSERT_TRUE(kv::Db::Open(path));  // creates the file; closed again at once
      before = OurDump(path, true);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string arg = path + "|" + std::to_string(run);
      ::setenv(kWriterEnv, arg.c_str(), 1);
      ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    ++kills;
    size_t commits = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) commits += static_cast<size_t>(n);
    ::close(fds[0]);

    kv::CheckReport ours = kv::CheckFile(path);
    ASSERT_TRUE(ours.ok()) << "run " << run << ": " << ours.errors[0];
    kvtest::Run theirs = RunCmd({dbref, "check", path});
    ASSERT_EQ(theirs.rc, 0) << "run " << run << ":\n" << theirs.out << theirs.err;

    // Replay the writer's transactions on the model: the file holds state `commits` or the next.
    Gen gen = GenFor(run, before);
    for (size_t i = 0; i < commits; ++i) (void)gen.Tx(TxSize(i));
    std::string reported = ModelDump(gen.model(), true);
    (void)gen.Tx(TxSize(commits));
    std::string next = ModelDump(gen.model(), true);
    std::string found = Body(OurDump(path, true));
    ASSERT_TRUE(found == reported || found == next) << "run " << run << " after " << commits << " commits";
    if (found == next) ++torn;  // killed after the meta write but before the report
    EXPECT_EQ(Body(RunCmd({dbref, "dump", "-seq", path}).out), found);
  }
  EXPECT_GE(kills, 100);
  std::printf("%d kills, %d of them right after a commit landed\n", kills, torn);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
