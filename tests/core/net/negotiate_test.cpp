// Protocol negotiation with secret renewal, and address announcements, on a node that dials
// its own server: a second peer record leads there, so the two sides store into different
// records and can be compared.

#include <gtest/gtest.h>

#include "core/datetime/datetime.h"
#include "core/log/log.h"
#include "core/net/net.h"
#include "core/task/negotiate.h"
#include "support/self_peer.h"
#include "types/net_peer.h"

namespace ferncask::core::net {
namespace {

namespace dt = core::datetime;
using namespace std::chrono_literals;

class Negotiate : public testsupport::SelfPeer {
 protected:
  // Another peer whose record leads to this node's server: what the sending side stores goes
  // there, what the answering side stores goes to this node's own record.
  const Bytes other_ = Bytes(32, 0x42);

  // Reads a peer's stored network record; if it is missing, the expectation fails and a default
  // PeerNet is returned, so the comparisons that follow fail too.
  types::PeerNet Net(const Bytes& peer) {
    types::PeerNet net;
    EXPECT_TRUE(testnode::Get({db::kPeersBucket, peer}, db::kPeerNetKey, net));
    return net;
  }
  // Stores one ping under a fresh time-index key in the peer's pings bucket; a missing ping or Ok
  // = false stops negotiation, as the cases below show.
  void Ping(const Bytes& peer, bool ok) {
    ASSERT_TRUE(testnode::Put({db::kPeersBucket, peer, db::kPingsBucket}, dt::Index(), types::PeerPing{.Ok = ok}));
  }
};

TEST_F(Negotiate, RenewsTheSecretOnBothSides) {
  ASSERT_TRUE(AddPeer(other_, online_));
  Ping(other_, true);
  const dt::DateTime now = dt::Now();
  // The sender's ProtocolUpgraded equals the now passed in here, while the receiver stamps its own
  // clock, hence the 5-second allowance below.
  ASSERT_TRUE(task::NegotiateWithPeer(other_, online_, now));
  // The answering side stores on a server thread, so reading own_'s record before WaitIdle could
  // still show the old secret.
  ASSERT_TRUE(server_->WaitIdle(5s));  // the answering side has stored its secret
  const auto sender = Net(other_), receiver = Net(own_);
  EXPECT_EQ(sender.SharedSecret.size(), 32u);
  EXPECT_NE(sender.SharedSecret, secret_);
  EXPECT_EQ(sender.SharedSecret, receiver.SharedSecret);
  EXPECT_EQ(sender.ProtocolVersion, 1);
  EXPECT_EQ(receiver.ProtocolVersion, 1);
  EXPECT_EQ(sender.ProtocolUpgraded, dt::ToUnix(now));
  EXPECT_LE(receiver.ProtocolUpgraded - sender.ProtocolUpgraded, 5u);

  // New connections use the new secret.
  types::PeerNet renewed = sender;
  // Dialling with the renewed record, then seeing the payload arrive, shows the server accepts the
  // new secret.
  auto c = conn::NewSender(other_, renewed);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Write(testsupport::kRecordedAction, {5}, 0, {}));
  (void)c->Close();
  EXPECT_EQ(Got(1), std::vector<Bytes>{{5}});
}

TEST_F(Negotiate, SkipsOfflineAndRecentlyRenewedPeers) {
  const uint64_t now = dt::ToUnix(dt::Now());
  struct Case {
    const char* name;
    std::optional<bool> ping;
    uint64_t upgradedAgo;
    std::string error;  // empty: no error
    bool renewed;
  };
  // upgradedAgo is subtracted from now, so the first two cases have an upgrade time of zero and
  // only the ping stops them; 23 hours does not renew while exactly 24 hours does.
  const std::vector<Case> cases = {
      {"never pinged", std::nullopt, now, "peer ping not found", false},
      {"offline", false, now, "peer is offline", false},
      {"renewed 23 hours ago", true, 23 * 3600, "", false},
      {"renewed 24 hours ago", true, 24 * 3600, "", true},
  };
  for (const Case& c : cases) {
    types::PeerNet net = online_;
    // For example, 24 × 3600 = 86400 seconds before now.
    net.ProtocolUpgraded = now - c.upgradedAgo;
    ASSERT_TRUE(AddPeer(other_, net));
    // Each case drops and recreates the pings bucket so no ping carries over from an earlier case;
    // the delete's result is ignored because the bucket may be absent.
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto peer = db::BucketPath(tx, {db::kPeersBucket, other_});
      if (!peer) return peer.error();
      (void)(*peer)->DeleteBucket(db::kPingsBucket);
      auto pings = (*peer)->CreateBucketIfNotExists(db::kPingsBucket);
      if (!pings) return pings.error();
      return Ok();
    }));
    if (c.ping) Ping(other_, *c.ping);
    Status st = task::NegotiateWithPeer(other_, net, dt::FromUnix(now));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    // AddPeer stores net again on each pass, and renewal is judged by whether the stored secret
    // now differs from secret_.
    EXPECT_EQ(Net(other_).SharedSecret != secret_, c.renewed) << c.name;
  }
}

// The offer names only version 2, so there is no common version: the answer carries Version 0 and
// ErrNeed with the supported range 1 to 1, and the stored secret is unchanged.
TEST_F(Negotiate, AnOfferWithoutACommonVersionIsAnsweredWithOurRanges) {
  std::ostringstream out;
  log::SetOutput(out);
  auto c = conn::NewSender(own_, online_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteAlt(conn::kActionNegotiateProtocol, types::NetAsk_NegotiateProtocol{.Versions = {{2}}}));
  types::NetAns_NegotiateProtocol answer;
  ASSERT_TRUE(c->ReadAlt(conn::kActionNegotiateProtocol, answer));
  EXPECT_EQ(answer.Version, 0);
  EXPECT_EQ(answer.ErrNeed, (types::VersionRanges{{1, 1}}));
  (void)c->Close();
  EXPECT_TRUE(server_->WaitIdle(5s));
  // The log is reset only after WaitIdle, so the server thread has finished writing its message.
  log::ResetOutput();
  EXPECT_NE(out.str().find("no mutual supported protocol version found. We support [1], they support []."),
            std::string::npos)
      << out.str();
  EXPECT_EQ(Net(own_).SharedSecret, secret_);
}

TEST_F(Negotiate, AnnouncedAddressesReplaceTheStoredOnes) {
  types::PeerNet net = online_;
  net.Ipv6Public = "2a00:1450::1";
  net.ProtocolVersion = 1;
  ASSERT_TRUE(AddPeer(other_, net));
  // The announcement replaces all four address fields, so Ipv4Private and Ipv6Public, which it
  // leaves empty, end empty, while fields such as ProtocolVersion keep their stored values.
  const types::Net_UpdatePeerInfo info{.NetPort = 5000, .Ipv4Public = "1.2.3.4"};
  ASSERT_TRUE(Fn_Net_UpdatePeerInfo(other_, types::Encode(info)));
  types::PeerNet want = net;
  want.NetPort = 5000;
  want.Ipv4Public = "1.2.3.4";
  want.Ipv4Private.clear();
  want.Ipv6Public.clear();
  EXPECT_EQ(Net(other_), want);

  // A peer without a network record: nothing changes, no error. An unknown one: the path error.
  const Bytes bare(32, 0x77);
  // A peer bucket with no network record: the update succeeds and writes nothing, as the Keys
  // check shows.
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(bare);
    if (!bucket) return bucket.error();
    return Ok();
  }));
  EXPECT_TRUE(Fn_Net_UpdatePeerInfo(bare, types::Encode(info)));
  EXPECT_TRUE(testnode::Keys({db::kPeersBucket, bare}).empty());
  EXPECT_FALSE(Fn_Net_UpdatePeerInfo(Bytes(32, 0x78), types::Encode(info)));
  // A payload that does not decode is refused.
  EXPECT_FALSE(Fn_Net_UpdatePeerInfo(other_, Bytes{0xc1}));
}

}  // namespace
}  // namespace ferncask::core::net
