// Runs the real ferncask executable and checks what a user sees: standard output, standard
// error and the exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/cli/cli.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/store/store.h"

// Declared here so that posix_spawn can hand the test process's own environment to each child.
extern char** environ;

namespace ferncask::core::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard output and error on pipes.
class Child {
 public:
  // Spawns FERNCASK_BINARY followed by args, with standard output and error on pipes and standard
  // input on /dev/null. If a pipe cannot be created it returns early with pid_ still -1, so
  // started() reports false.
  explicit Child(const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    // The pipes are close-on-exec, so the child keeps the write ends only through the dup2 copies
    // on descriptors 1 and 2.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{FERNCASK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The child gets a clean signal state even if the test runner blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // On a spawn failure pid_ becomes -1, so started() is false and the destructor neither kills
    // nor waits.
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends. While it holds them, read never returns 0 and ReadUntil
    // would run to its deadline even after the child has exited.
    close(outPipe[1]);
    close(errPipe[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }

  ~Child() {
    // A child that Finish has not reaped is killed and waited for, so no process or zombie
    // outlives the test.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return data_[0]; }
  const std::string& err() const { return data_[1]; }

  // Reads both pipes until `done` holds, both reach their end, or the deadline passes.
  template <class Done>
  bool ReadUntil(Clock::time_point deadline, Done done) {
    while (!done()) {
      std::vector<pollfd> polls;
      // Only pipes that are still open are polled; a pipe that has ended is marked -1.
      for (int fd : fds_) {
        if (fd >= 0) polls.push_back({fd, POLLIN, 0});
      }
      // Both pipes have ended, so no more output can arrive and the answer is whatever done
      // reports now.
      if (polls.empty()) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      // Any poll error, EINTR included, ends reading with false.
      if (poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0) return false;
      for (const pollfd& p : polls) {
        // revents also reports POLLHUP, so a pipe whose writer is gone still reaches read, gets 0
        // and is closed below.
        if (p.revents == 0) continue;
        int which = p.fd == fds_[0] ? 0 : 1;
        char buf[4096];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          data_[which].append(buf, static_cast<size_t>(n));
        } else {
          close(fds_[which]);
          fds_[which] = -1;
        }
      }
    }
    return true;
  }

  // Reads everything and waits for the exit. Returns the exit status, or -1 when the process
  // did not end by itself before the deadline or was killed by a signal.
  int Finish(Clock::time_point deadline) {
    // A condition that never holds makes this read until both pipes end or the deadline passes.
    // The result is ignored because the wait loop below checks the same deadline.
    ReadUntil(deadline, [] { return false; });
    while (Clock::now() < deadline) {
      int status = 0;
      // Polls with WNOHANG every 10 ms (usleep takes microseconds: 10000 is 10 ms) until the child
      // is reaped or the deadline passes.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        // A normal exit returns its code, while death by a signal gives -1, the same value a
        // timeout gives.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    // The child is still running here; the destructor kills and reaps it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int fds_[2] = {-1, -1};
  std::string data_[2];
};

// Log lines lose their date and time; other lines stay as they are.
std::string WithoutStamps(const std::string& text) {
  // Matches only at the start of a line: a date written as digits separated by slashes, a space, a
  // time as digits separated by colons, and one more space.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
    // getline strips the newline, so each line gets one back. As a result a last line that had no
    // newline also ends with one, and empty input yields an empty result.
    result += '\n';
  }
  return result;
}

// Binds port 0 on loopback so that the kernel picks a free port, reads the choice back with
// getsockname and closes the socket. Returns 0 if the bind or the lookup fails.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TEST(Binary, CommandLineOutcomes) {
  const std::string usage = std::string(kUsage) + "\n";
  const std::string version = std::string(kVersion) + "\n";
  const std::string netPort =
      "ERROR cli err=\"NetPort invalid, must be between 1024 and 65535 inclusive\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  // Help and version win over every other argument, even a data path that does not exist. A flag
  // the parser rejects exits 2, with the usage on standard output and the reason on standard
  // error. A value rejected after parsing exits 1, with one ERROR log line and nothing on standard
  // output.
  const Case cases[] = {
      {{"--help"}, usage, "", 0},
      {{"-v"}, version, "", 0},
      {{"version"}, version, "", 0},
      {{"help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--help", "version"}, usage, "", 0},
      {{"version", "--data", "/does/not/exist"}, version, "", 0},
      {{"--data", "/does/not/exist", "version"}, version, "", 0},
      {{"nosuchcommand"}, "unknown command: nosuchcommand\nuse command 'help' for more info\n", "", 1},
      {{"--nope"}, usage, "flag provided but not defined: -nope\n", 2},
      {{"---x"}, usage, "bad flag syntax: ---x\n", 2},
      {{"--net-port"}, usage, "flag needs an argument: -net-port\n", 2},
      {{"--net-port=abc"}, usage, "invalid value \"abc\" for flag -net-port: parse error\n", 2},
      {{"--net-port=99999999999999999999999"}, usage,
       "invalid value \"99999999999999999999999\" for flag -net-port: value out of range\n", 2},
      {{"--no-upnp=maybe"}, usage, "invalid boolean value \"maybe\" for -no-upnp: parse error\n", 2},
      {{"--net-port", "80"}, "", netPort, 1},
      {{"--net-port", "70000"}, "", netPort, 1},
      {{"--ipv4-public", "192.168.1.2"}, "", "ERROR cli err=\"Ipv4Public is not a public address\"\n", 1},
      {{"--ipv4-private", "::1"}, "", "ERROR cli err=\"Ipv4Private invalid\"\n", 1},
  };
  for (const Case& c : cases) {
    std::string name;
    // The arguments joined by spaces label each failure so that the failing case can be
    // identified.
    for (const std::string& a : c.args) name += a + " ";
    Child child(c.args);
    ASSERT_TRUE(child.started()) << name;
    int code = child.Finish(Clock::now() + 20s);
    EXPECT_EQ(code, c.code) << name;
    EXPECT_EQ(child.out(), c.out) << name;
    // Dates and times are removed before comparing, since they differ on every run.
    EXPECT_EQ(WithoutStamps(child.err()), c.err) << name;
    // a log line must really carry its date and time
    if (!c.err.empty() && c.err.starts_with("ERROR")) {
      // The log line must still start with a real date and time followed by ERROR.
      EXPECT_TRUE(std::regex_search(child.err(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR)")))
          << child.err();
    }
  }
}

// A fresh directory created under the system temporary path by mkdtemp. path_ stays empty when
// creation fails, and the destructor removes the whole tree while ignoring errors.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives a data directory its identity and certificates with small RSA keys, so that the node
// started on it has nothing slow to create.
void PrepareIdentity(const std::string& dir) {
  // The data directory has to be set before InitDb so that the database is opened inside it.
  datadir::SetDataDir(dir);
  ASSERT_TRUE(db::InitDb().ok());
  ASSERT_TRUE(store::InitStore({.rsaBits = 2048}).ok());
  // Deferred stores must finish before CloseDb. Closing also releases the database so that the
  // spawned node can open it; the lock test below shows that a second opener waits and then fails.
  store::WaitForDeferredStores();
  db::CloseDb();
}

TEST(Binary, NodeRunsUntilStopSignal) {
  // Each stop signal is tested in turn, each on its own fresh data directory and freshly picked
  // ports.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    PrepareIdentity(dir.path());
    Child child({"--data", dir.path(), "--net-port", std::to_string(FreePort()), "--web-port",
                 std::to_string(FreePort()), "--no-upnp"});
    ASSERT_TRUE(child.started());
    const std::string started = "INFO version 0.3.9 linux x64\n";
    ASSERT_TRUE(child.ReadUntil(Clock::now() + 20s, [&] {
      return WithoutStamps(child.err()).find(started) != std::string::npos;
    })) << child.err();

    // The first address check prints the web app's addresses.
    const std::string bannerEnd = std::string(64, '=') + "\n";
    ASSERT_TRUE(child.ReadUntil(Clock::now() + 20s, [&] {
      // A line of 64 '=' closes the banner. The search starts at offset 1, so such a line at the
      // very start of the output does not count.
      return child.out().find(bannerEnd, 1) != std::string::npos;
    })) << child.out();

    // Still running a while later: the node waits for a signal, not for anything else.
    usleep(200000);
    // WNOHANG returns 0 while the child is still alive.
    EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), 0);

    ASSERT_EQ(kill(child.pid(), sig), 0);
    // An exit code of 0 after the signal shows that the node handled it and shut down by itself.
    EXPECT_EQ(child.Finish(Clock::now() + 20s), 0) << strsignal(sig);
    // The version comes first; the servers then log their own start, and nothing fails.
    const std::string log = WithoutStamps(child.err());
    // rfind with position 0 returns 0 only when the log begins with the version line.
    EXPECT_EQ(log.rfind(started, 0), 0u) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // Standard output holds only the banner with the web app's addresses.
    EXPECT_EQ(child.out().rfind("========================= Web App URLs =========================\n", 0), 0u)
        << child.out();
  }
}

TEST(Binary, SecondProcessOnTheSameDataWaitsForTheLockThenFails) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  PrepareIdentity(dir.path());
  Child node({"--data", dir.path(), "--net-port", std::to_string(FreePort()), "--web-port",
              std::to_string(FreePort()), "--no-upnp"});
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.ReadUntil(Clock::now() + 20s, [&] {
    return WithoutStamps(node.err()).find("INFO version") != std::string::npos;
  })) << node.err();

  // Starts the clock before the second process is spawned, so the wait measured below includes its
  // whole run.
  const auto begin = Clock::now();
  Child identity({"--data", dir.path(), "identity"});
  ASSERT_TRUE(identity.started());
  EXPECT_EQ(identity.Finish(Clock::now() + 20s), 1);
  const auto waited = Clock::now() - begin;
  // A failure that takes at least 2.5 s but less than 10 s shows the second process waited on the
  // lock held by the running node instead of failing at once.
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 10s);
  // The error comes from the database layer and is the first line the second process writes.
  EXPECT_EQ(WithoutStamps(identity.err()).rfind("ERROR db err=", 0), 0u) << identity.err();
  EXPECT_EQ(identity.out(), "");

  // The first node must still stop cleanly after the second process has failed.
  ASSERT_EQ(kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Finish(Clock::now() + 20s), 0);
}

}  // namespace
}  // namespace ferncask::core::cli
