// The TCP server, its reading loop and dispatch, and dialling known peers, on loopback. The
// node dials itself: it is stored as its own peer, so its server identifies it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "core/config/config.h"
#include "core/conn/conn.h"
#include "core/conn/test_node.h"
#include "core/crypto/crypto.h"
#include "core/handshake/handshake.h"
#include "core/log/log.h"
#include "core/net/net.h"
#include "core/store/store.h"

extern char** environ;

namespace ferncask::core::net {
namespace {

using namespace std::chrono_literals;
using testnode::TempDir;

// Log output that tests read while server threads write.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetOutput(out_);
  }
  ~LogCapture() {
    log::ResetOutput();
    log::SetLevel(log::Level::kInfo);
  }
  // Waits until `text` shows up (or 5 seconds passed) and says whether it did.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (Text().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  std::string Text() { return out_.str(); }

 private:
  std::ostringstream out_;  // the logger writes each line whole under its own lock
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn::SetTimeouts({.io = 30s, .handshake = 30s, .dial = 1s, .dialFallback = 1s});
    ASSERT_TRUE(testnode::OpenNode(dir_.path()));
    own_ = store::PeerId();
    secret_ = *crypto::RandomBytes(32);
    Handlers handlers;
    handlers[9] = [this](conn::Parconn& c, const Bytes& payload) -> Status {
      std::lock_guard lock(mu_);
      got_.push_back(payload);
      from_ = c.PeerId;
      return Ok();
    };
    handlers[8] = [](conn::Parconn&, const Bytes&) -> Status { return Error("boom"); };
    auto server = Server::Listen(0, std::move(handlers));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->Start();
    record_ = {.NetPort = server_->port(), .SharedSecret = secret_};
  }
  void TearDown() override {
    server_->Stop();
    EXPECT_TRUE(server_->WaitIdle(10s));
    server_.reset();
    testnode::CloseNode();
  }

  // The payloads handled so far, once there are `n` of them (or after 5 seconds).
  std::vector<Bytes> Got(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (got_.size() >= n) break;
      }
      usleep(10000);
    }
    std::lock_guard lock(mu_);
    return got_;
  }

  std::string StoredIp() {
    types::PeerNet stored;
    testnode::Get({db::kPeersBucket, own_}, db::kPeerNetKey, stored);
    return stored.Ip;
  }

  LogCapture log_;
  TempDir dir_;
  Bytes own_, secret_;
  types::PeerNet record_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<Bytes> got_;
  Bytes from_;
};

TEST_F(NetTest, ParcelsReachTheirHandlersInOrderAndUnknownCodesAreAcknowledged) {
  record_.Ipv4Private = "127.0.0.1";
  ASSERT_TRUE(testnode::PutPeer(own_, record_));

  auto c = conn::NewSender(own_, record_);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(record_.Ip, "127.0.0.1");
  EXPECT_FALSE(c->wantAck());  // the challenge was the first parcel
  EXPECT_FALSE(c->setPeerId());

  EXPECT_TRUE(c->Write(9, {1, 2}, 0, {}));
  EXPECT_TRUE(c->Write(8, {}, 0, {}));            // its handler fails; the connection stays
  EXPECT_TRUE(c->Write(1, {}, 0, {1, 2, 3, 4}));  // no handler: echoed, then ignored
  EXPECT_TRUE(c->Write(200, {}, 0, {5, 6, 7, 8}));
  EXPECT_TRUE(c->Write(9, {3}, 0, {}));
  EXPECT_EQ(Got(2), (std::vector<Bytes>{{1, 2}, {3}}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(from_, own_);
  }
  (void)c->Close();
  EXPECT_TRUE(server_->WaitIdle(5s));

  // The winning address became the peer's stored one.
  for (int i = 0; i < 500 && StoredIp() != "127.0.0.1"; ++i) usleep(10000);
  EXPECT_EQ(StoredIp(), "127.0.0.1");

  const std::string text = log_.Text();
  for (int action : {4, 9, 8, 1, 200}) {
    EXPECT_NE(text.find("DEBUG parcel intake for=net action=" + std::to_string(action)),
              std::string::npos)
        << text;
  }
  EXPECT_NE(text.find("ERROR action function for=net err=boom"), std::string::npos) << text;
  // A peer that closes cleanly leaves no "conn read" line.
  EXPECT_EQ(text.find("conn read"), std::string::npos) << text;
}

TEST_F(NetTest, BadInputEndsOnlyItsOwnConnection) {
  {
    auto socket = conn::Socket::Dial("127.0.0.1", server_->port(), 1s);
    ASSERT_TRUE(socket);
    const Bytes garbage{0x83, 0xc1, 0xff, 0x00};
    ASSERT_TRUE(socket->WriteAll(garbage));
    ASSERT_TRUE(log_.WaitFor("DEBUG conn read for=net err="));
  }
  // An unknown peer id ends its connection too.
  {
    auto socket = conn::Socket::Dial("::1", server_->port(), 1s);
    ASSERT_TRUE(socket) << socket.error().text();
    conn::Parconn stranger = conn::NewDialled(std::move(*socket), own_, record_);
    Status st = stranger.Write(9, {1}, 0, {});
    EXPECT_FALSE(st);
    EXPECT_TRUE(log_.WaitFor("DEBUG conn read for=net err=\"bucket path reached nil segment\""))
        << log_.Text();
  }
  // The server still serves.
  ASSERT_TRUE(testnode::PutPeer(own_, record_));
  auto c = conn::dialPeer(own_, record_, "::1");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->Write(9, {7}, 0, {}));
  EXPECT_TRUE(c->Write(9, {8}, 0, {}));
  EXPECT_EQ(Got(2), (std::vector<Bytes>{{7}, {8}}));
}

TEST_F(NetTest, NewSenderDialsTheLastAddressAloneUnlessAskedForAll) {
  record_.Ip = "192.0.2.1";  // unreachable
  record_.Ipv4Private = "127.0.0.1";
  ASSERT_TRUE(testnode::PutPeer(own_, record_));

  auto c = conn::NewSender(own_, record_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("dial tcp 192.0.2.1:", 0), 0u) << c.error().text();
  EXPECT_NE(log_.Text().find("DEBUG parcel conn dial err="), std::string::npos);
  EXPECT_EQ(record_.Ip, "192.0.2.1");

  c = conn::NewSender(own_, record_, true);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(record_.Ip, "127.0.0.1");
  EXPECT_TRUE(c->Write(9, {1}, 0, {2, 2, 2, 2}));
  for (int i = 0; i < 500 && StoredIp() != "127.0.0.1"; ++i) usleep(10000);
  EXPECT_EQ(StoredIp(), "127.0.0.1");
}

TEST_F(NetTest, ParallelDialWithoutAnswerGivesUpAfterTheFallbackTime) {
  struct Case {
    std::string name;
    types::PeerNet record;
  } cases[] = {
      {"no address", {.NetPort = 4004, .SharedSecret = secret_}},
      // Refused at once, yet the answer waits for the fallback.
      {"closed port", {.NetPort = testnode::FreePort(), .Ipv4Public = "127.0.0.1", .SharedSecret = secret_}},
      // The server answers, but the challenge fails: this node is not its own peer here.
      {"unknown to the server", {.NetPort = server_->port(), .Ipv6Private = "::1", .SharedSecret = secret_}},
  };
  for (Case& c : cases) {
    const auto begin = conn::Clock::now();
    auto got = conn::NewSender(own_, c.record);
    const auto waited = conn::Clock::now() - begin;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), "no IPs successfully dialed") << c.name;
    EXPECT_EQ(c.record.Ip, "") << c.name;
    EXPECT_GE(waited, 900ms) << c.name;
    EXPECT_LT(waited, 5s) << c.name;
  }
}

TEST_F(NetTest, ParallelDialKeepsTheFirstAndClosesTheOther) {
  record_.Ipv4Public = "127.0.0.1";
  record_.Ipv6Public = "::1";
  record_.Ip = "stale";
  ASSERT_TRUE(testnode::PutPeer(own_, record_));
  auto c = conn::NewSender(own_, record_, true);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(record_.Ip == "127.0.0.1" || record_.Ip == "::1") << record_.Ip;
  EXPECT_TRUE(c->Write(9, {1}, 0, {}));
  EXPECT_EQ(Got(1), (std::vector<Bytes>{{1}}));
  for (int i = 0; i < 500 && StoredIp() != record_.Ip; ++i) usleep(10000);
  EXPECT_EQ(StoredIp(), record_.Ip);
  (void)c->Close();
  // Both connections end without waiting for the 30-second read limit: the loser was closed.
  EXPECT_TRUE(server_->WaitIdle(10s));
}

TEST_F(NetTest, InitNetLogsAFailedListenAndReturns) {
  config::Config c = config::Active().Get();
  c.NetPort = server_->port();  // taken
  config::Active().Set(c);
  InitNet();
  const std::string text = log_.Text();
  EXPECT_NE(text.find("INFO starting TCP server address=0.0.0.0:" + std::to_string(server_->port())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR TCP server err="), std::string::npos) << text;
}

// The real executable as the receiving node of a handshake.
TEST(NetBinary, NodeAnswersAHandshakeOnItsNetPort) {
  TempDir dirA, dirB;
  const testnode::Identity alice = testnode::PrepareNode(dirA.path());
  const testnode::Identity bob = testnode::PrepareNode(dirB.path());
  ASSERT_FALSE(alice.publicKey.empty());
  ASSERT_FALSE(bob.publicKey.empty());
  const uint16_t port = testnode::FreePort();
  ASSERT_TRUE(testnode::OpenNode(dirB.path()));
  // Made now: the daily candidate job at start-up forgets candidates made 60 days ago or more.
  ASSERT_TRUE(testnode::PutCandidate({.NetPort = 4004, .Ipv4Public = "127.0.0.1", .Name = "alice",
                                      .PublicKey = alice.publicKey,
                                      .Created = uint64_t(time(nullptr))}));
  testnode::CloseNode();

  const std::string errPath = dirB.path() + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args{FERNCASK_BINARY, "--data", dirB.path(), "--net-port",
                                std::to_string(port), "--web-port",
                                std::to_string(testnode::FreePort()), "--no-upnp",
                                "--log-level", "debug"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    listening = conn::Socket::Dial("127.0.0.1", port, 1s).ok();
    if (!listening) usleep(20000);
  }
  ASSERT_TRUE(listening) << testnode::ReadFile(errPath);

  ASSERT_TRUE(testnode::OpenNode(dirA.path()));
  const types::Candidate bobAtAlice{.NetPort = port, .Ipv4Private = "127.0.0.1", .Name = "bob",
                                    .PublicKey = bob.publicKey};
  ASSERT_TRUE(testnode::PutCandidate(bobAtAlice));
  Status st = handshake::SendAttempt(bobAtAlice, "127.0.0.1");
  EXPECT_TRUE(st) << st.error().text();
  types::PeerNet bobNet;
  EXPECT_TRUE(testnode::Get({db::kPeersBucket, bob.peerId}, db::kPeerNetKey, bobNet));
  testnode::CloseNode();

  // The receiver's loop reads on after the handshake; its intake of the empty parcel shows
  // that the peer is stored.
  for (int i = 0; i < 500; ++i) {
    if (testnode::ReadFile(errPath).find("parcel intake for=net action=0") != std::string::npos) break;
    usleep(10000);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string err = testnode::ReadFile(errPath);
  EXPECT_NE(err.find("INFO starting TCP server address=0.0.0.0:" + std::to_string(port)),
            std::string::npos)
      << err;
  // The only error: the daily candidate job's own attempt to reach alice, who runs no server.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR") != std::string::npos) {
      EXPECT_NE(line.find("ERROR handshake sender err=\"dial tcp 127.0.0.1:4004"), std::string::npos) << line;
    }
  }

  ASSERT_TRUE(testnode::OpenNode(dirB.path()));
  types::PeerNet aliceNet;
  EXPECT_TRUE(testnode::Get({db::kPeersBucket, alice.peerId}, db::kPeerNetKey, aliceNet));
  EXPECT_EQ(aliceNet.SharedSecret.size(), 32u);
  EXPECT_EQ(aliceNet.SharedSecret, bobNet.SharedSecret);
  EXPECT_TRUE(testnode::Keys({db::kCandidatesBucket}).empty());
  // The node made a key pair of its own at start-up, beside the one prepared for it.
  EXPECT_EQ(testnode::KeyPairs().size(), 2u);
  testnode::CloseNode();
}

}  // namespace
}  // namespace ferncask::core::net
