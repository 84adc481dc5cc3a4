// Background work between real nodes: the weekly secret renewal, and the addresses a node
// announces on its console at start.

#include <gtest/gtest.h>

#include <regex>

#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/datetime/datetime.h"
#include "support/e2e_chat.h"

namespace ferncask::e2e {
namespace {

// Opens a stopped node's database in this process for `fn`.
void WithDatabase(const NodeProcess& node, const std::function<void()>& fn) {
  // SetDataDir runs first so that InitDb opens this node's files; CloseDb after fn releases them
  // before the node is started again or another node's database is opened.
  core::datadir::SetDataDir(node.dir());
  ASSERT_TRUE(core::db::InitDb());
  fn();
  core::db::CloseDb();
}

// Reads the PeerNet that `node` stores for `peer` under the peers bucket keyed by peer id. A
// missing bucket, a missing key or a failed decode all leave a default record, and the View status
// is discarded.
types::PeerNet StoredPeerNet(const NodeProcess& node, const NodeProcess& peer) {
  types::PeerNet net;
  WithDatabase(node, [&] {
    (void)core::db::Store()->View([&](kv::Tx& tx) -> Status {
      auto bucket = core::db::BucketPath(tx, {core::db::kPeersBucket, peer.peerId()});
      if (!bucket) return bucket.error();
      auto value = (*bucket)->Get(core::db::kPeerNetKey);
      if (value) (void)types::Decode(*value, net);
      return Ok();
    });
  });
  return net;
}

TEST(Renewal, WeeklyRenewalGivesBothNodesTheSameNewSecretAndChatGoesOn) {
  NodeProcess a{"alice"}, b{"bob"};
  ASSERT_TRUE(a.prepared() && b.prepared());
  ASSERT_TRUE(a.Start() && b.Start());
  std::string room;
  {
    WebClient ca(a), cb(b);
    room = Introduce(a, ca, b, cb);
  }
  ASSERT_FALSE(room.empty()) << a.Log() << b.Log();
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  // Both nodes are stopped before the read, so each database is opened here only while its node is
  // down; equal secrets on both sides are the starting point the renewal must keep.
  const Bytes before = StoredPeerNet(a, b).SharedSecret;
  ASSERT_EQ(before, StoredPeerNet(b, a).SharedSecret);

  // A last saw B online, and its weekly work is due: it runs at once on the next start.
  WithDatabase(a, [&] {
    // One successful ping row at the current time index makes A count B as recently online, and
    // deleting the last-weekly marker makes the weekly work due on A's next start.
    ASSERT_TRUE(core::db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto pings = core::db::BucketPath(tx, {core::db::kPeersBucket, b.peerId(), core::db::kPingsBucket});
      if (!pings) return pings.error();
      if (auto st = (*pings)->Put(core::datetime::Index(), types::Encode(types::PeerPing{.Ok = true, .Latency = 3})); !st) {
        return st;
      }
      return tx.Bucket(core::db::kServerBucket)->Delete(core::db::kLastWeeklyKey);
    }));
  });
  // B starts first so that it is already running when A's weekly work runs at start.
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  // A fixed five-second window for the renewal exchange to finish before both nodes stop.
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);

  const types::PeerNet atA = StoredPeerNet(a, b), atB = StoredPeerNet(b, a);
  EXPECT_NE(atA.SharedSecret, before) << a.Log();
  EXPECT_EQ(atA.SharedSecret, atB.SharedSecret);
  EXPECT_EQ(atA.ProtocolVersion, 1);
  EXPECT_EQ(atB.ProtocolVersion, 1);
  EXPECT_NE(atA.ProtocolUpgraded, 0u);
  // Unsigned subtraction: if B's stamp were earlier than A's, the difference would wrap to a huge
  // value and fail, so B's stamp must not precede A's and must be within 5 of it.
  EXPECT_LE(atB.ProtocolUpgraded - atA.ProtocolUpgraded, 5u);

  // Messages still flow both ways.
  ASSERT_TRUE(a.Start() && b.Start());
  WebClient ca(a), cb(b);
  ASSERT_TRUE(Follow(ca, room, true) && Follow(cb, room, true));
  const std::string fromA = Post(ca, room, {.Text = "after renewal, from A"});
  const std::string fromB = Post(cb, room, {.Text = "after renewal, from B"});
  // The predicate accepts any content, so only the arrival of the posted message id is checked.
  EXPECT_TRUE(AwaitMessage(cb, room, fromA, [](const auto&) { return true; })) << a.Log() << b.Log();
  EXPECT_TRUE(AwaitMessage(ca, room, fromB, [](const auto&) { return true; })) << a.Log() << b.Log();
}

TEST(Addresses, StartPrintsTheBannerWithTheMachinesAddressesAndServesThem) {
  NodeProcess a{"alice"};
  ASSERT_TRUE(a.prepared());
  ASSERT_TRUE(a.Start());
  const std::string top = "========================= Web App URLs =========================\n";
  const std::string bottom = std::string(64, '=') + "\n";
  std::string log;
  // Polls the log up to 200 times at 50 ms (about 10 s) until the bottom rule appears after the
  // top one. While the top rule is absent, the search starts at log.size() and cannot succeed.
  for (int i = 0; i < 200; i++) {
    log = a.Log();
    if (log.find(bottom, log.find(top) == std::string::npos ? log.size() : log.find(top) + top.size()) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const size_t begin = log.find(top);
  ASSERT_NE(begin, std::string::npos) << log;
  const size_t end = log.find(bottom, begin + top.size());
  ASSERT_NE(end, std::string::npos) << log;
  // Only the rows strictly between the two rules, each ending in a newline.
  const std::string rows = log.substr(begin + top.size(), end - begin - top.size());

  // Every row names one of the machine's addresses at the web port, and the app is served there.
  static const std::regex row(R"(^(IPv4Public:  |IPv4Private: |IPv6Public:  |IPv6Private: )https://(\[([^\]]+)\]|([^:]+)):(\d+)$)");
  std::istringstream in(rows);
  int served = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Any row that does not match fails the test, but an empty banner passes with served = 0.
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    EXPECT_EQ(m[5].str(), std::to_string(a.webPort()));
    const std::string address = m[3].matched ? m[3].str() : m[4].str();
    // Fetches the app through that exact address, so each listed address must really be served.
    auto [status, body] = HttpsGet(a, "/index.html", address);
    EXPECT_EQ(status, 200u) << address << ": " << body;
    served++;
  }
  std::cout << "banner lists " << served << " address(es)\n";
}

}  // namespace
}  // namespace ferncask::e2e
