// ferncask: one node of the private peer-to-peer chat network.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/chain.h"
#include "core/cli/cli.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/net/net.h"
#include "core/schedule/schedule.h"
#include "core/store/store.h"
#include "core/task/address.h"
#include "core/task/candidates.h"
#include "core/task/negotiate.h"
#include "core/task/ping.h"
#include "core/task/task.h"
#include "core/util/error.h"
#include "core/web/rooms.h"
#include "core/web/web.h"

namespace {

using ferncask::Error;
using ferncask::Result;
namespace log = ferncask::log;

Result<std::string> ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ferncask::core::chain::InitChain(ferncask::core::web::ChainHooks());

  Result<std::string> executable = ExecutablePath();
  if (!executable) {
    log::Error("binary path", {{"err", executable.error()}});
    return 1;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ferncask::core::cli::Outcome cli = ferncask::core::cli::InitCli(*executable, args);
  if (cli.error) {
    log::Error("cli", {{"err", *cli.error}});
    return 1;
  }
  if (!cli.run) return cli.exitCode;

  // Block the stop signals before anything else starts: threads started later inherit the
  // mask, so the signal is taken only by sigwait below, and a signal that arrives during the
  // remaining start-up waits there instead of killing the process half-way.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    log::Error("signals", {{"err", std::strerror(rc)}});
    return 1;
  }

  if (auto st = ferncask::core::db::InitDb(); !st) {
    log::Error("db", {{"err", st.error()}});
    return 1;
  }

  log::Info("version " + std::string(ferncask::core::cli::kVersion));

  if (auto st = ferncask::core::store::InitStore(); !st) {
    log::Error("init store", {{"err", st.error()}});
    return 1;
  }

  // The scheduler's daily loop runs at once on a fresh node, so it has its first signing key
  // pair right away. Jobs of later features join these loops as they land.
  namespace task = ferncask::core::task;
  auto checkAddresses = [] {
    (void)task::CheckNetworkInterfaces();
    (void)task::CheckIpPortChange();
  };
  // The first address check runs before the servers start, so that the web server's first
  // certificate already names the node's addresses and no restart follows right after start
  // (a browser connecting in that moment would be refused). The network loops find no change
  // on their first pass then.
  checkAddresses();
  ferncask::core::schedule::InitSchedule({
      .dailyNetwork = checkAddresses,
      .tenMinutes = checkAddresses,
      .hourly = task::PeerPingAndReplay,
      .daily =
          [] {
            task::Candidates();
            if (auto st = task::AsymmetricKeyPairs(); !st) {
              log::Error("ED25519 asymmetric key pairs", {{"err", st.error()}});
            }
          },
      .weekly = task::NegotiateProtocol,
  });
  ferncask::core::net::InitNet();  // listens, then serves on a thread of its own
  std::thread([] { ferncask::core::web::InitWeb(ferncask::core::web::StoreServerOptions()); }).detach();

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  ferncask::core::web::WaitForRoomTasks();
  ferncask::core::store::WaitForDeferredStores();
  ferncask::core::db::CloseDb();
  // Server, delivery and dial threads may still be running: leave without running static
  // destructors under them. The database is closed and the streams are flushed.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
