// The hourly ping: one record per attempt, old records dropped, the queue sent on success.

#include <gtest/gtest.h>

#include "core/conn/replay.h"
#include "core/datetime/datetime.h"
#include "core/task/ping.h"
#include "support/self_peer.h"

namespace ferncask::core::task {
namespace {

namespace dt = core::datetime;
using testsupport::kRecordedAction;

class Ping : public testsupport::SelfPeer {};

std::vector<std::pair<Bytes, types::PeerPing>> Pings(const Bytes& peer) {
  std::vector<std::pair<Bytes, types::PeerPing>> out;
  for (const Bytes& key : testnode::Keys({db::kPeersBucket, peer, db::kPingsBucket})) {
    types::PeerPing ping;
    EXPECT_TRUE(testnode::Get({db::kPeersBucket, peer, db::kPingsBucket}, key, ping));
    out.emplace_back(key, ping);
  }
  return out;
}

TEST_F(Ping, RecordsEachAttemptDropsOldRecordsAndSendsTheQueue) {
  const Bytes offlinePeer(32, 0x55);
  ASSERT_TRUE(AddPeer(offlinePeer, offline_));
  const dt::DateTime now = dt::Now();
  const Bytes old = dt::ToIndex(now.AddDays(-16));
  const Bytes recent = dt::ToIndex(now.AddDays(-14));
  ASSERT_TRUE(testnode::Put({db::kPeersBucket, own_, db::kPingsBucket}, old, types::PeerPing{.Ok = true}));
  ASSERT_TRUE(testnode::Put({db::kPeersBucket, own_, db::kPingsBucket}, recent, types::PeerPing{.Ok = true}));
  conn::ScheduleReplay(own_, {.Ac = kRecordedAction, .Pl = {1}});
  conn::ScheduleReplay(own_, {.Ac = kRecordedAction, .Pl = {2}});

  PeerPingAndReplayAt(now, /*wait=*/true);

  auto online = Pings(own_);
  ASSERT_EQ(online.size(), 2u);  // the 16-day-old record is gone
  EXPECT_EQ(online[0].first, recent);
  EXPECT_TRUE(online[1].second.Ok);
  EXPECT_LT(online[1].second.Latency, 5000u);
  EXPECT_EQ(Got(2), (std::vector<Bytes>{{1}, {2}}));
  EXPECT_TRUE(Queued(own_).empty());

  // The unreachable peer: a failed attempt, stored as an empty map.
  auto offline = Pings(offlinePeer);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_FALSE(offline[0].second.Ok);
  EXPECT_EQ(offline[0].second.Latency, 0u);
  EXPECT_EQ(types::Encode(offline[0].second), Bytes{0x80});
}

}  // namespace
}  // namespace ferncask::core::task
