// Two nodes make contact: this process is the sending node, a forked child with a TCP server
// the receiving one. Each node has its own data directory and database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "core/chain/chain.h"
#include "core/conn/test_node.h"
#include "core/crypto/crypto.h"
#include "core/datetime/datetime.h"
#include "core/handshake/handshake.h"
#include "core/log/log.h"
#include "core/net/net.h"
#include "core/task/task.h"
#include "core/util/util.h"
#include "types/net_peer.h"

namespace ferncask::core::handshake {
namespace {

using namespace std::chrono_literals;
using testnode::Identity;
using testnode::TempDir;

// Shortened limits: a receiver's reading loop gives up after a second of silence.
conn::Timeouts TestTimeouts() {
  // The dial and fallback limits keep unreachable addresses from holding a test for long. The
  // handshake limit bounds the wait on a receiver that stops answering.
  return {.io = 1s, .handshake = 10s, .dial = 2s, .dialFallback = 2s};
}

// Polls up to 500 times, 10 ms apart, until a dial to the port succeeds; false means the server
// never came up.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (conn::Socket::Dial("127.0.0.1", port, 1s)) return true;
    usleep(10000);
  }
  return false;
}

// The receiving node: serves `port` until released, then lets running connections finish.
int ServeUntilReleased(const std::string& dir, uint16_t port, int releaseFd) {
  // Each nonzero return marks one step, so a failing exit code seen by Finish tells which step
  // failed: 20 for the log file, 21 for listening, 22 when connections are still running after 20
  // s.
  std::FILE* logFile = std::fopen((dir + "/node.log").c_str(), "w");
  if (logFile == nullptr) return 20;
  // The log is unbuffered, so every line is in the file when the parent reads it after the child
  // exits.
  std::setvbuf(logFile, nullptr, _IONBF, 0);
  log::SetOutput(logFile);
  conn::SetTimeouts(TestTimeouts());
  auto server = net::Server::Listen(port, net::DefaultHandlers());
  if (!server) return 21;
  (*server)->Start();
  // Blocks until the parent releases the child; after Stop, WaitIdle gives running connections up
  // to 20 s to finish.
  testnode::AwaitRelease(releaseFd);
  (*server)->Stop();
  return (*server)->WaitIdle(20s) ? 0 : 22;
}

// A snapshot of one node's database, taken in the parent process after a run.
struct NodeState {
  std::vector<Bytes> candidates;
  std::vector<Bytes> peers;
  std::vector<Bytes> rooms;
  types::PeerNet net;    // of the other node, when it is a peer
  types::PeerMeta meta;  // likewise
  types::RoomMeta room;  // of the pair's room
  std::vector<Bytes> members;
  bool nested = false;   // the peer's replays and pings buckets exist
};

// Reads from whichever node is open at the time; other is the other node's peer id. The results of
// the Get calls are ignored, so a missing record leaves that field at its default.
NodeState ReadState(const Bytes& other, const Bytes& roomId) {
  NodeState s;
  s.candidates = testnode::Keys({db::kCandidatesBucket});
  s.peers = testnode::Keys({db::kPeersBucket});
  s.rooms = testnode::Keys({db::kRoomsBucket});
  testnode::Get({db::kPeersBucket, other}, db::kPeerNetKey, s.net);
  testnode::Get({db::kPeersBucket, other}, db::kPeerMetaKey, s.meta);
  testnode::Get({db::kRoomsBucket, roomId}, db::kRoomMetaKey, s.room);
  s.members = testnode::Keys({db::kRoomsBucket, roomId, db::kMembersBucket});
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    // nested is true only if both the replays bucket and the pings bucket exist under the other
    // node's peer bucket.
    s.nested = db::BucketPath(tx, {db::kPeersBucket, other, db::kReplaysBucket}).ok() &&
               db::BucketPath(tx, {db::kPeersBucket, other, db::kPingsBucket}).ok();
    return Ok();
  });
  return s;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // SetUp runs after the constructor, so a subclass that clears aliceHasKeys_ in its constructor
  // gets an Alice without key pairs.
  void SetUp() override {
    conn::SetTimeouts(TestTimeouts());
    alice_ = testnode::PrepareNode(dirA_.path(), aliceHasKeys_);
    bob_ = testnode::PrepareNode(dirB_.path());
    ASSERT_FALSE(alice_.peerId.empty());
    ASSERT_FALSE(bob_.publicKey.empty());
    // A free port for Bob's server; Alice's candidate for Bob points to it.
    bobPort_ = testnode::FreePort();
    const uint64_t now = datetime::ToUnix(datetime::Now());
    // What each imported from the other's contact code.
    bobAtAlice_ = {.NetPort = bobPort_, .Ipv4Private = "127.0.0.1", .Name = "bob",
                   .PublicKey = bob_.publicKey, .Created = now};
    // Bob's copy of Alice carries her real public key, or 32 random bytes when she has no key
    // pairs, so Bob still holds a candidate in that case.
    aliceAtBob_ = {.NetPort = 4004, .Ipv4Public = "127.0.0.1", .Name = "alice",
                   .PublicKey = aliceHasKeys_ ? alice_.publicKey : *crypto::RandomBytes(32),
                   .Created = now};
    // Both nodes compute the same room id from the two peer ids.
    roomId_ = util::RoomId({alice_.peerId, bob_.peerId}).id;
  }

  // Only one store is open at a time in this process, so each node's database is opened, written
  // and closed in turn.
  void StoreCandidates(bool atAlice = true, bool atBob = true) {
    if (atAlice) {
      ASSERT_TRUE(testnode::OpenNode(dirA_.path()));
      ASSERT_TRUE(testnode::PutCandidate(bobAtAlice_));
      testnode::CloseNode();
    }
    if (atBob) {
      ASSERT_TRUE(testnode::OpenNode(dirB_.path()));
      ASSERT_TRUE(testnode::PutCandidate(aliceAtBob_));
      testnode::CloseNode();
    }
  }

  // Runs `send` on Alice's node against Bob's node in a child process; afterwards the state of
  // both nodes and Bob's log are in the members below.
  void Run(const std::function<void()>& send) {
    // Bob runs in a forked child that serves his data directory; the lambda is the child's body
    // and its return value is the exit code.
    testnode::ForkNode bob(dirB_.path(), [&](int releaseFd) {
      return ServeUntilReleased(dirB_.path(), bobPort_, releaseFd);
    });
    ASSERT_TRUE(bob.started());
    // send must not start before Bob accepts connections.
    ASSERT_TRUE(WaitListening(bobPort_));
    ASSERT_TRUE(testnode::OpenNode(dirA_.path()));
    // A failed ASSERT inside send only leaves the lambda, so both states and Bob's log are still
    // collected.
    send();
    alice_state_ = ReadState(bob_.peerId, roomId_);
    testnode::CloseNode();
    // Releases Bob and waits for the child to exit; only after that is Bob's database opened in
    // this process.
    ASSERT_EQ(bob.Finish(), 0);
    ASSERT_TRUE(testnode::OpenNode(dirB_.path()));
    bob_state_ = ReadState(alice_.peerId, roomId_);
    testnode::CloseNode();
    // Read from the file the child wrote with unbuffered output.
    bobLog_ = testnode::ReadFile(dirB_.path() + "/node.log");
  }

  // Nothing changed: each node still holds its candidate (if it had one), and no peer or room.
  void ExpectUnchanged(size_t aliceCandidates = 1, size_t bobCandidates = 1) {
    // The defaults assume both sides stored a candidate.
    EXPECT_EQ(alice_state_.candidates.size(), aliceCandidates);
    EXPECT_EQ(bob_state_.candidates.size(), bobCandidates);
    EXPECT_TRUE(alice_state_.peers.empty());
    EXPECT_TRUE(bob_state_.peers.empty());
    EXPECT_TRUE(alice_state_.rooms.empty());
    EXPECT_TRUE(bob_state_.rooms.empty());
  }

  // SetUp reads this flag; a subclass sets it to false in its constructor.
  bool aliceHasKeys_ = true;
  TempDir dirA_, dirB_;
  Identity alice_, bob_;
  uint16_t bobPort_ = 0;
  types::Candidate bobAtAlice_, aliceAtBob_;
  Bytes roomId_;
  NodeState alice_state_, bob_state_;
  std::string bobLog_;
};

TEST_F(HandshakeTest, TurnsBothCandidatesIntoPeersWithOneSecretAndOneRoom) {
  StoreCandidates();
  std::ostringstream aliceLog;
  // Alice's log is captured in memory; an empty log means the sender logged nothing.
  log::SetOutput(aliceLog);
  Run([&] { FromSender(bobAtAlice_); });
  log::ResetOutput();
  EXPECT_EQ(aliceLog.str(), "");
  EXPECT_EQ(bobLog_.find("ERROR"), std::string::npos) << bobLog_;

  // Both nodes must end the same way: candidate consumed, one peer with a 32-byte secret at
  // protocol version 1, its replays and pings buckets, and one room whose members are both ids in
  // sorted order.
  for (const NodeState* s : {&alice_state_, &bob_state_}) {
    EXPECT_TRUE(s->candidates.empty());
    EXPECT_EQ(s->peers.size(), 1u);
    EXPECT_EQ(s->net.SharedSecret.size(), 32u);
    EXPECT_EQ(s->net.ProtocolVersion, 1);
    EXPECT_EQ(s->net.ProtocolUpgraded, 0u);
    EXPECT_EQ(s->net.Ip, "");
    EXPECT_TRUE(s->nested);
    EXPECT_EQ(s->rooms, std::vector<Bytes>{roomId_});
    EXPECT_EQ(s->room.Notification, 1);
    EXPECT_EQ(s->room.UnreadCount, 0u);
    EXPECT_EQ(s->members, util::RoomId({alice_.peerId, bob_.peerId}).sorted);
  }
  EXPECT_EQ(alice_state_.peers[0], bob_.peerId);
  EXPECT_EQ(bob_state_.peers[0], alice_.peerId);
  // Both sides hold the same shared secret.
  EXPECT_EQ(alice_state_.net.SharedSecret, bob_state_.net.SharedSecret);
  // Each names the other as it named the candidate, and keeps the candidate's addresses.
  EXPECT_EQ(alice_state_.meta.Name, "bob");
  EXPECT_EQ(alice_state_.room.Name, "bob");
  EXPECT_EQ(bob_state_.meta.Name, "alice");
  EXPECT_EQ(bob_state_.room.Name, "alice");
  EXPECT_EQ(alice_state_.net.NetPort, bobPort_);
  EXPECT_EQ(alice_state_.net.Ipv4Private, "127.0.0.1");
  EXPECT_EQ(bob_state_.net.Ipv4Public, "127.0.0.1");
  // Created is set when the handshake runs, within 30 seconds of now.
  EXPECT_NEAR(double(alice_state_.meta.Created), double(datetime::ToUnix(datetime::Now())), 30);
}

TEST_F(HandshakeTest, FromSenderTriesAddressesInOrderAndStopsAtTheFirstSuccess) {
  // The public IPv4 address cannot be reached; the public IPv6 one (in brackets) works; the
  // private ones are never tried.
  bobAtAlice_.Ipv4Public = "192.0.2.1";
  bobAtAlice_.Ipv6Public = "::1";
  bobAtAlice_.Ipv4Private = "192.0.2.2";
  bobAtAlice_.Ipv6Private = "fd00::dead";
  StoreCandidates();
  std::ostringstream aliceLog;
  log::SetOutput(aliceLog);
  Run([&] { FromSender(bobAtAlice_); });
  log::ResetOutput();
  std::string lines = aliceLog.str();
  // Exactly one line is logged, the dial error for the unreachable public IPv4 address; the public
  // IPv6 address then succeeds and the attempt ends.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("ERROR handshake sender err=\"dial tcp 192.0.2.1:" + std::to_string(bobPort_)),
            std::string::npos)
      << lines;
  EXPECT_EQ(alice_state_.peers.size(), 1u);
  EXPECT_EQ(bob_state_.peers.size(), 1u);
}

TEST_F(HandshakeTest, ReceiverWithoutTheKeyTheSenderNamedRefuses) {
  bobAtAlice_.PublicKey = *crypto::RandomBytes(32);  // a pair Bob no longer has
  StoreCandidates();
  Status st;
  // SendAttempt makes one attempt against one given address and returns its status.
  Run([&] { st = SendAttempt(bobAtAlice_, "127.0.0.1"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "EOF");  // Bob sends nothing more and closes after a while
  // Bob logs why he refused, and no peer or room appears on either side.
  EXPECT_NE(bobLog_.find("ERROR handshake receiver err=\"private key not found\""), std::string::npos)
      << bobLog_;
  ExpectUnchanged();
}

TEST_F(HandshakeTest, ReceiverWithoutACandidateOfTheSenderRefuses) {
  // Only Alice stores a candidate, so Bob cannot find the public key she names.
  StoreCandidates(true, false);
  Status st;
  Run([&] { st = SendAttempt(bobAtAlice_, "127.0.0.1"); });
  ASSERT_FALSE(st);
  EXPECT_NE(bobLog_.find("ERROR handshake receiver err=\"public key not found\""), std::string::npos)
      << bobLog_;
  // Alice keeps her one candidate; Bob never had one.
  ExpectUnchanged(1, 0);
}

class HandshakeNoKeysTest : public HandshakeTest {
 protected:
  // Set here so that SetUp, which runs later, sees it.
  HandshakeNoKeysTest() { aliceHasKeys_ = false; }
};

TEST_F(HandshakeNoKeysTest, SenderWithoutKeyPairsIsDroppedSilently) {
  StoreCandidates();
  Status st;
  Run([&] { st = SendAttempt(bobAtAlice_, "127.0.0.1"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "EOF");
  // Bob ends the connection without writing any handshake receiver line to his log.
  EXPECT_EQ(bobLog_.find("handshake receiver"), std::string::npos) << bobLog_;
  ExpectUnchanged();
}

TEST_F(HandshakeTest, ReceiverAnswersAnOfferWithoutMutualVersionWithItsRanges) {
  StoreCandidates();
  types::NetAns_NegotiateProtocol answer;
  Run([&] {
    // Talks to Bob over a raw stream instead of SendAttempt, so it can offer version 2 alone.
    auto socket = conn::Socket::Dial("127.0.0.1", bobPort_, 2s);
    ASSERT_TRUE(socket);
    conn::Stream stream(std::move(*socket));
    stream.SetTimeout(5s);
    stream.ResetBounds();
    types::NetAsk_NegotiateProtocol offer{.Versions = {{2, 2}}};
    stream.AppendRecord(types::Net_SupParcel{.Handshake = types::Encode(offer)});
    ASSERT_TRUE(stream.Flush());
    ASSERT_TRUE(stream.ReadRecord(answer));
  });
  // Bob answers with version 0 and puts the range he supports in ErrNeed.
  EXPECT_EQ(answer.Version, 0);
  EXPECT_EQ(answer.ErrNeed, (types::VersionRanges{{1, 1}}));
  EXPECT_NE(bobLog_.find("ERROR handshake receiver err=\"no mutual supported protocol version "
                         "found. We support [1], they support [2].\""),
            std::string::npos)
      << bobLog_;
  // The refused offer leaves both candidates in place.
  ExpectUnchanged();
}

// A receiver played by the test: it reads the opening and answers with `answer`, or with
// nothing at all, then stays silent until the sender gives up.
class FakeReceiver {
 public:
  explicit FakeReceiver(std::optional<types::NetAns_NegotiateProtocol> answer) {
    // Binds loopback port 0 so the kernel picks a free port, which getsockname then reports. On
    // any failure port_ stays 0 and no thread starts.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Serves a single connection on its own thread: it reads the opening parcel, sends the answer
    // if there is one, then blocks in ReadObject until the sender closes or 10 s pass.
    thread_ = std::thread([this, answer] {
      int fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      conn::Stream stream{conn::Socket(fd)};
      stream.SetTimeout(10s);
      stream.ResetBounds();
      types::Net_SupParcel opening;
      if (!stream.ReadRecord(opening)) return;
      if (answer) {
        stream.AppendRecord(*answer);
        (void)stream.Flush();
      }
      (void)stream.ReadObject();
    });
  }
  ~FakeReceiver() {
    // The thread uses fd_, so it is joined before fd_ is closed.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HandshakeSender, EndsWithTheAnswerOfAReceiverWithoutMutualVersion) {
  conn::SetTimeouts(TestTimeouts());
  // Each case gives the fake receiver's answer and the sender's expected error. A range of 2 to 3
  // shares nothing with our version 1 and fails with the quoted text. An empty answer, or a range
  // that includes 1, ends the attempt without error.
  struct Case {
    types::NetAns_NegotiateProtocol answer;
    std::string error;  // empty: the attempt ends without error and without handshake
  } cases[] = {
      {{.ErrNeed = {{2, 3}}},
       "no mutual supported protocol version found. We support [1], they support [3 2]."},
      {{}, ""},
      {{.ErrNeed = {{1, 2}}}, ""},
  };
  for (const Case& c : cases) {
    FakeReceiver receiver(c.answer);
    ASSERT_NE(receiver.port(), 0);
    // No node is opened here; the candidate carries only the fake receiver's port and a 32-byte
    // key.
    types::Candidate candidate{.NetPort = receiver.port(), .PublicKey = Bytes(32, 1)};
    Status st = SendAttempt(candidate, "127.0.0.1");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(HandshakeSender, GivesUpOnAReceiverThatStopsAnswering) {
  TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  // Stored under the key that is dialed, to show that a failed attempt keeps the candidate.
  ASSERT_TRUE(testnode::PutCandidate({.Name = "mute", .PublicKey = Bytes(32, 1)}));
  conn::Timeouts t = TestTimeouts();
  // A one-second handshake limit, so the wait can be measured against it.
  t.handshake = 1s;
  conn::SetTimeouts(t);
  FakeReceiver receiver(std::nullopt);
  const auto begin = conn::Clock::now();
  Status st = SendAttempt({.NetPort = receiver.port(), .PublicKey = Bytes(32, 1)}, "127.0.0.1");
  const auto waited = conn::Clock::now() - begin;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "i/o timeout");
  // The attempt lasts about one handshake limit: at least 900 ms and well under 5 s.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(testnode::Keys({db::kCandidatesBucket}).size(), 1u);
  EXPECT_TRUE(testnode::Keys({db::kPeersBucket}).empty());
  testnode::CloseNode();
}

TEST(Handshake, LookupsAndCreatePeerArguments) {
  TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  // Creates the node's key pairs; the last one listed is used below.
  ASSERT_TRUE(task::AsymmetricKeyPairs());
  const types::Ed25519KeyPair pair = testnode::KeyPairs().back();
  // An undecodable key pair record is passed over.
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    // The lookups must pass over this undecodable record rather than fail on it.
    return tx.Bucket(db::kKeyPairsBucket)->Put(Bytes{0x00}, Bytes{0xc1});
  }));
  EXPECT_EQ(*findPrivatekey(pair.PublicKey), pair.PrivateKey);
  EXPECT_EQ(findPrivatekey(Bytes(32, 9)).error().text(), "private key not found");

  const types::Candidate c{.Name = "c", .PublicKey = Bytes(32, 5)};
  ASSERT_TRUE(testnode::PutCandidate(c));
  ASSERT_TRUE(testnode::Put({db::kCandidatesBucket}, Bytes(32, 6), types::Candidate{.Name = "nokey"}));
  types::Candidate found;
  // The empty key and the unknown key in the list are passed over until key 5 matches c.
  EXPECT_TRUE(findCandidate({{}, Bytes(32, 4), Bytes(32, 5)}, found));
  EXPECT_EQ(found, c);
  EXPECT_EQ(findCandidate({Bytes(32, 4)}, found).error().text(), "public key not found");
  EXPECT_EQ(findCandidate({}, found).error().text(), "public key not found");
  // The record under key 6 has no public key, which is reported as invalid rather than not found.
  EXPECT_EQ(findCandidate({Bytes(32, 6)}, found).error().text(), "invalid public key");

  // An empty peer id or an empty secret is refused, and both candidates remain.
  EXPECT_EQ(createPeer(c, {}, Bytes(32, 1), 1).error().text(), "nil pointer in function parameters");
  EXPECT_EQ(createPeer(c, Bytes(64, 1), {}, 1).error().text(), "nil pointer in function parameters");
  EXPECT_EQ(testnode::Keys({db::kCandidatesBucket}).size(), 2u);
  testnode::CloseNode();
}

TEST(Handshake, CreatePeerStoresPeerThenRoomAndTellsTheWebSessions) {
  TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  std::vector<std::pair<uint16_t, Bytes>> pushes;
  chain::Hooks hooks;
  // These hooks record what createPeer hands to the web sessions instead of sending it.
  hooks.formatPeer = [](types::WebDown_Peer& down, const Bytes& id, const types::PeerMeta& meta) {
    down.Data[util::HexEncode(id)] = {.Name = meta.Name, .Created = std::to_string(meta.Created)};
  };
  hooks.formatRoom = [](kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                        const types::RoomMeta* meta) {
    // Called inside the transaction that made the room.
    if (meta != nullptr && db::BucketPath(tx, {db::kRoomsBucket, roomId})) {
      down.Data[util::HexEncode(roomId)] = {.Name = meta->Name, .Notification = meta->Notification};
    }
  };
  hooks.sendParcelToAll = [&](uint16_t code, std::vector<uint8_t> record) -> Status {
    pushes.emplace_back(code, std::move(record));
    return Ok();
  };
  // The hooks serve the first createPeer only; InitChain({}) below removes them.
  chain::InitChain(std::move(hooks));

  const types::Candidate carol{.NetPort = 4100, .Ipv6Private = "fd00::1", .Name = "carol",
                               .PublicKey = Bytes(32, 5), .Created = 1};
  ASSERT_TRUE(testnode::PutCandidate(carol));
  const Bytes carolId = *crypto::RandomBytes(64);
  const Bytes secret = *crypto::RandomBytes(32);
  ASSERT_TRUE(createPeer(carol, carolId, secret, 1));
  chain::InitChain({});

  types::PeerMeta meta;
  ASSERT_TRUE(testnode::Get({db::kPeersBucket, carolId}, db::kPeerMetaKey, meta));
  const Bytes roomId = util::RoomId({store::PeerId(), carolId}).id;
  // Two pushes, the peer first and the room second, sent under codes 2 and 5.
  ASSERT_EQ(pushes.size(), 2u);
  types::WebDown_Peer wantPeer;
  wantPeer.Data[util::HexEncode(carolId)] = {.Name = "carol", .Created = std::to_string(meta.Created)};
  EXPECT_EQ(pushes[0], (std::pair<uint16_t, Bytes>{2, types::Encode(wantPeer)}));
  types::WebDown_Room wantRoom;
  wantRoom.Data[util::HexEncode(roomId)] = {.Name = "carol", .Notification = 1};
  EXPECT_EQ(pushes[1], (std::pair<uint16_t, Bytes>{5, types::Encode(wantRoom)}));

  types::PeerNet net;
  ASSERT_TRUE(testnode::Get({db::kPeersBucket, carolId}, db::kPeerNetKey, net));
  // Only the port, the private IPv6 address, the secret and protocol version 1 are set; the other
  // fields stay at their defaults.
  EXPECT_EQ(net, (types::PeerNet{.NetPort = 4100, .Ipv6Private = "fd00::1", .SharedSecret = secret,
                                 .ProtocolVersion = 1}));
  // The candidate is consumed.
  EXPECT_TRUE(testnode::Keys({db::kCandidatesBucket}).empty());

  // Again for the same id (no hooks now): the records are replaced, the replays kept.
  ASSERT_TRUE(testnode::Put({db::kPeersBucket, carolId, db::kReplaysBucket}, Bytes{1},
                            types::PeerReplay{.Parcel = {1}}));
  const Bytes secret2 = *crypto::RandomBytes(32);
  // Same id as before, with a new secret.
  ASSERT_TRUE(createPeer(carol, carolId, secret2, 1));
  ASSERT_TRUE(testnode::Get({db::kPeersBucket, carolId}, db::kPeerNetKey, net));
  EXPECT_EQ(net.SharedSecret, secret2);
  EXPECT_EQ(testnode::Keys({db::kPeersBucket, carolId, db::kReplaysBucket}).size(), 1u);
  // Still exactly one room, with the same id.
  EXPECT_EQ(testnode::Keys({db::kRoomsBucket}), std::vector<Bytes>{roomId});
  testnode::CloseNode();
}

}  // namespace
}  // namespace ferncask::core::handshake
