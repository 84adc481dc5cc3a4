// Room delivery with replay: parcels for an offline peer wait in its queue, in order, and go
// out first on the next connection to it.

#include <gtest/gtest.h>

#include "core/conn/replay.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "support/self_peer.h"

namespace ferncask::core::conn {
namespace {

namespace dt = core::datetime;
using testsupport::kRecordedAction;

class Replay : public testsupport::SelfPeer {};

// Each parcel carries the single byte n as payload, so queues and received payloads compare as
// short byte lists such as {1}, {2}, {3}.
types::Net_Parcel P(uint8_t n) { return {.Ac = kRecordedAction, .Pl = {n}}; }

// Polls up to 500 times with 10 ms sleeps, about five seconds, then checks once more so a
// condition met during the last sleep still passes.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) usleep(10000);
  return done();
}

TEST_F(Replay, QueueGoesFirstInOrderThenTheNewParcel) {
  for (uint8_t n : {1, 2, 3}) ScheduleReplay(own_, P(n));
  EXPECT_EQ(Queued(own_), (std::vector<Bytes>{{1}, {2}, {3}}));
  // Delivering parcel 4 to the reachable peer sends the backlog first, so 1, 2, 3 arrive before 4;
  // the argument of Got equals the number of payloads expected.
  DeliverWithReplay(own_, online_, P(4));
  EXPECT_EQ(Got(4), (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
  // The queue is polled because the test lets its entries be removed after the payloads have
  // already arrived.
  EXPECT_TRUE(WaitUntil([&] { return Queued(own_).empty(); }));
}

TEST_F(Replay, OfflinePeerKeepsParcelsInHandOverOrderUntilItIsBack) {
  // With the peer unreachable, all 20 deliveries are queued in hand-over order, and nothing
  // reaches the receiver.
  for (uint8_t n = 1; n <= 20; n++) DeliverWithReplay(own_, offline_, P(n));
  std::vector<Bytes> all;
  for (uint8_t n = 1; n <= 20; n++) all.push_back({n});
  EXPECT_TRUE(WaitUntil([&] { return Queued(own_).size() == 20; }));
  EXPECT_EQ(Queued(own_), all);
  EXPECT_TRUE(Got(0).empty());

  DeliverWithReplay(own_, online_, P(21));
  all.push_back({21});
  EXPECT_EQ(Got(21), all);
  EXPECT_TRUE(WaitUntil([&] { return Queued(own_).empty(); }));
}

// The entries are keyed by time index: 22 and 20 days old with valid parcels, 19 days old
// undecodable, and 18 days old with an undecodable parcel; only the 20-day one is sent, and all
// four leave the bucket.
TEST_F(Replay, OldAndUndecodableEntriesAreDroppedUnsent) {
  auto put = [&](const Bytes& key, const Bytes& value) {
    return db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto bucket = db::BucketPath(tx, {db::kPeersBucket, own_, db::kReplaysBucket});
      if (!bucket) return bucket.error();
      return (*bucket)->Put(key, value);
    });
  };
  auto replay = [](uint8_t n) { return types::Encode(types::PeerReplay{.Parcel = types::Encode(P(n))}); };
  const dt::DateTime now = dt::Now();
  ASSERT_TRUE(put(dt::ToIndex(now.AddDays(-22)), replay(1)));
  ASSERT_TRUE(put(dt::ToIndex(now.AddDays(-20)), replay(2)));
  ASSERT_TRUE(put(dt::ToIndex(now.AddDays(-19)), {0xc1}));
  ASSERT_TRUE(put(dt::ToIndex(now.AddDays(-18)), types::Encode(types::PeerReplay{.Parcel = {0xc1}})));

  auto c = NewSender(own_, online_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(SendReplays(*c));
  (void)c->Close();
  EXPECT_EQ(Got(1), (std::vector<Bytes>{{2}}));
  EXPECT_TRUE(testnode::Keys({db::kPeersBucket, own_, db::kReplaysBucket}).empty());

  // A connection made without a peer has no id to find a queue by.
  Parconn unknown;
  EXPECT_EQ(SendReplays(unknown).error().text(), "invalid peer id");
}

TEST_F(Replay, RoomDeliveryGoesToEveryOtherMemberWithANetworkRecord) {
  // Another peer whose record leads to this node's server (it accepts our own id and secret),
  // and a member without any record.
  const Bytes other(32, 0x42), stranger(32, 0x43);
  ASSERT_TRUE(AddPeer(other, online_));
  std::vector<Bytes> members{own_, other, stranger};
  Bytes roomId;
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto made = db::CreateRoom(tx, {.Name = "r"}, members);
    roomId = made.roomId;
    return made.status;
  }));
  // Only other receives the payload: own_ is the sender and stranger has no network record.
  ASSERT_TRUE(SendToRoomWithReplay(roomId, kRecordedAction, Bytes{7}));
  EXPECT_EQ(Got(1), (std::vector<Bytes>{{7}}));

  Bytes lonely;
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto made = db::CreateRoom(tx, {.Name = "alone"}, {own_, stranger});
    lonely = made.roomId;
    return made.status;
  }));
  // A room whose only other member lacks a record has no one to deliver to; an unknown room id
  // fails while resolving its bucket path.
  EXPECT_EQ(SendToRoomWithReplay(lonely, kRecordedAction, Bytes{8}).error().text(),
            "no peers found in given room");
  EXPECT_EQ(SendToRoomWithReplay(Bytes(32, 9), kRecordedAction, Bytes{8}).error().text(),
            "bucket path reached nil segment");
  EXPECT_TRUE(Queued(stranger).empty());
}

}  // namespace
}  // namespace ferncask::core::conn
