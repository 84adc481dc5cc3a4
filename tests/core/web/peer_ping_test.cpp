/*
 * Exercises PeerPingStats and the peer ping web action on a temporary node whose store holds one
 * peer with a pings bucket. Ping records are keyed by the stable time index of the attempt. A
 * non-zero Macro asks for that many days ending today in the named zone, with one uptime percent
 * and one average latency per day. Macro 0 asks for every attempt of the zone-local day that
 * contains the Micro Unix time. Expected values are written as UTC instants through Utc and Unix,
 * whatever zone is asked.
 */
#include <gtest/gtest.h>

#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/util/util.h"
#include "core/web/contacts.h"
#include "support/web_fixture.h"

namespace ferncask::core::web {
namespace {

namespace dt = datetime;
using testsupport::TempNode;
using testsupport::WebSessions;
using Macro = types::WebDown_PeerPing__Macro;
using Micro = types::WebDown_PeerPing__Micro;

// A 64-byte peer id that SetUp gives a bucket; the unknown-peer case uses another fill, so that
// peer has no bucket.
const Bytes kPeer(64, 0x42);

// An instant given in UTC.
dt::DateTime Utc(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0) {
  // Builds the civil day, then adds hours, minutes and seconds. The dereference assumes the UTC
  // zone always resolves.
  auto day = date::sys_days(date::year(y) / m / d);
  return dt::DateTime(day + std::chrono::hours(h) + std::chrono::minutes(min) + std::chrono::seconds(s),
                      *dt::LocateZone("UTC"));
}

uint64_t Unix(const dt::DateTime& t) { return dt::ToUnix(t); }

class PeerPingTest : public ::testing::Test {
 protected:
  // Creates this peer's bucket, then the nested buckets that BucketPath in PutKey needs; a failure
  // of either aborts the test.
  void SetUp() override {
    ASSERT_TRUE(node.ok());
    ASSERT_TRUE(db::Store()->Update([](kv::Tx& tx) -> Status {
      auto peer = tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(kPeer);
      if (!peer) return peer.error();
      return db::CreateNestedBuckets(tx);
    }));
  }

  // Accepts any key, so tests can place records on exact key boundaries.
  void PutKey(const Bytes& key, const types::PeerPing& ping) {
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto pings = db::BucketPath(tx, {db::kPeersBucket, kPeer, db::kPingsBucket});
      if (!pings) return pings.error();
      return (*pings)->Put(key, types::Encode(ping));
    }));
  }
  void Put(const dt::DateTime& t, bool ok, uint32_t latency) {
    // Keys each record by the stable index of its instant, as the stats range scan expects.
    PutKey(dt::ToIndexStable(t), {.Ok = ok, .Latency = latency});
  }

  // On failure this records the error text and returns an empty answer, so the comparisons after
  // it still run.
  types::WebDown_PeerPing Stats(const std::string& zone, uint8_t macro, uint64_t micro,
                                const dt::DateTime& now) {
    auto down = PeerPingStats({.PeerId = util::HexEncode(kPeer), .Timezone = zone, .Macro = macro, .Micro = micro},
                              now);
    EXPECT_TRUE(down) << (down ? "" : down.error().text());
    return down ? *down : types::WebDown_PeerPing{};
  }

  TempNode node;
  WebSessions s;
};

TEST_F(PeerPingTest, DailySummaryCountsUptimeAndAverageLatency) {
  const dt::DateTime now = Utc(2024, 3, 15, 12);
  // Today: 24 hourly attempts, 18 succeed at 50 ms each (900 ms in all).
  for (int h = 0; h < 24; h++) Put(Utc(2024, 3, 15, h, 30), h % 4 != 0, h % 4 != 0 ? 50 : 0);
  // Yesterday: three failures.
  for (int h : {1, 2, 3}) Put(Utc(2024, 3, 14, h), false, 0);
  // The day before: two of three succeed, 10 + 21 ms.
  Put(Utc(2024, 3, 13, 1), true, 10);
  Put(Utc(2024, 3, 13, 2), false, 0);
  Put(Utc(2024, 3, 13, 3), true, 21);
  // Twenty days back: outside every window below.
  Put(Utc(2024, 2, 24, 12), true, 1);

  // Today: 18 of 24 attempts succeed, so uptime is 75. Latency is averaged over successes only:
  // 900 / 18 = 50.
  const Macro today{Unix(Utc(2024, 3, 15, 0)), 75, 50};
  // A day of only failures is still listed, with 0 uptime and 0 latency.
  const Macro yesterday{Unix(Utc(2024, 3, 14, 0)), 0, 0};
  // Two of three succeed, so uptime is 66 after truncation. (10 + 21) / 2 = 15.5 becomes 15.
  const Macro twoDaysAgo{Unix(Utc(2024, 3, 13, 0)), 66, 15};  // 66.7 and 15.5, cut
  struct Case {
    uint8_t days;
    std::vector<Macro> want;
  };
  // Entries come oldest first, keyed by the Unix time of local midnight. Days without records are
  // left out, so 14 days yield three entries and the record twenty days back never appears.
  const Case cases[] = {
      {1, {today}},
      {2, {yesterday, today}},
      {14, {twoDaysAgo, yesterday, today}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.days));
    // The Micro value passed is Unix(now), but the answer still holds no Micro entries.
    auto down = Stats("UTC", c.days, Unix(now), now);  // "Micro" is ignored with "Macro"
    EXPECT_EQ(down.Macro, c.want);
    EXPECT_TRUE(down.Micro.empty());
  }
}

TEST_F(PeerPingTest, DaysFollowTheRequestedZone) {
  const dt::DateTime now = Utc(2024, 3, 15, 12);
  Put(Utc(2024, 3, 14, 20), true, 100);  // Tokyo: 15th 05:00; New York (EDT): 14th 16:00
  Put(Utc(2024, 3, 15, 2), false, 0);    // Tokyo: 15th 11:00; New York: 14th 22:00

  // In UTC the two attempts fall on different days: the first succeeds at 100 ms, and the second
  // is a lone failure.
  EXPECT_EQ(Stats("UTC", 2, 0, now).Macro,
            (std::vector<Macro>{{Unix(Utc(2024, 3, 14, 0)), 100, 100}, {Unix(Utc(2024, 3, 15, 0)), 0, 0}}));
  // In Tokyo, nine hours ahead, both attempts share one local day, which starts at 15:00 UTC the
  // day before. One success of two gives 50, and the latency stays 100.
  EXPECT_EQ(Stats("Asia/Tokyo", 2, 0, now).Macro,
            (std::vector<Macro>{{Unix(Utc(2024, 3, 14, 15)), 50, 100}}));
  // In New York at UTC-4, both attempts share the local day that starts at 04:00 UTC.
  EXPECT_EQ(Stats("America/New_York", 2, 0, now).Macro,
            (std::vector<Macro>{{Unix(Utc(2024, 3, 14, 4)), 50, 100}}));
  // Both attempts fall on the 14th in New York, where today is the 15th.
  EXPECT_TRUE(Stats("America/New_York", 1, 0, now).Macro.empty());
}

TEST_F(PeerPingTest, SingleDayListsEveryAttemptOfThatDayInTheZone) {
  const dt::DateTime now = Utc(2024, 3, 20, 12);
  Put(Utc(2024, 3, 14, 20, 0, 7), true, 100);
  Put(Utc(2024, 3, 15, 2), false, 0);
  Put(Utc(2024, 3, 15, 16), true, 30);  // Tokyo: the 16th

  // Any instant inside the wanted day selects it; the day boundaries are taken in the requested
  // zone.
  const uint64_t morning15 = Unix(Utc(2024, 3, 15, 6));
  // The UTC day holds the 02:00 and 16:00 records, in key order.
  EXPECT_EQ(Stats("UTC", 0, morning15, now).Micro,
            (std::vector<Micro>{{Unix(Utc(2024, 3, 15, 2)), false, 0}, {Unix(Utc(2024, 3, 15, 16)), true, 30}}));
  // The Tokyo day begins at 15:00 UTC the day before. It takes the 20:00:07 record and drops the
  // 16:00 one, which falls on the next Tokyo day.
  EXPECT_EQ(Stats("Asia/Tokyo", 0, morning15, now).Micro,
            (std::vector<Micro>{{Unix(Utc(2024, 3, 14, 20, 0, 7)), true, 100}, {Unix(Utc(2024, 3, 15, 2)), false, 0}}));
  // Macro 0 with Micro 0 returns neither list.
  auto none = Stats("UTC", 0, 0, now);
  EXPECT_TRUE(none.Macro.empty());
  EXPECT_TRUE(none.Micro.empty());
}

TEST_F(PeerPingTest, RangeEndsAtStableKeyOfLastMillisecond) {
  // The last millisecond of the day that holds 06:00.
  const dt::DateTime last = dt::EndOfDay(Utc(2024, 3, 15, 6));
  Bytes atEnd = dt::ToIndexStable(last);
  PutKey(atEnd, {.Ok = true, .Latency = 1});
  // Setting the final byte to 1 gives a key just past the exact end key. Its record, with latency
  // 2, must not be returned.
  atEnd.back() = 1;
  PutKey(atEnd, {.Ok = true, .Latency = 2});
  // Local midnight is inside the range, and the next midnight is outside it.
  PutKey(dt::ToIndexStable(Utc(2024, 3, 15, 0)), {.Ok = true, .Latency = 3});
  PutKey(dt::ToIndexStable(Utc(2024, 3, 16, 0)), {.Ok = true, .Latency = 4});

  auto micro = Stats("UTC", 0, Unix(Utc(2024, 3, 15, 6)), Utc(2024, 3, 16, 1)).Micro;
  ASSERT_EQ(micro.size(), 2u);
  // Results follow key order: midnight first, then the end-of-day record.
  EXPECT_EQ(micro[0].Latency, 3u);
  EXPECT_EQ(micro[1].Latency, 1u);
}

TEST_F(PeerPingTest, UndecodableRecordsAndUnknownPeersGiveNoEntries) {
  const dt::DateTime now = Utc(2024, 3, 15, 12);
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto pings = db::BucketPath(tx, {db::kPeersBucket, kPeer, db::kPingsBucket});
    if (!pings) return pings.error();
    // A single byte that the test expects not to decode as a ping. It is skipped, and the day is
    // computed from the good record alone: 100 percent, 8 ms.
    return (*pings)->Put(dt::ToIndexStable(Utc(2024, 3, 15, 1)), Bytes{0xc1});
  }));
  Put(Utc(2024, 3, 15, 2), true, 8);
  EXPECT_EQ(Stats("UTC", 1, 0, now).Macro, (std::vector<Macro>{{Unix(Utc(2024, 3, 15, 0)), 100, 8}}));

  // A peer without a bucket is not an error; the answer is simply empty.
  auto other = PeerPingStats({.PeerId = util::HexEncode(Bytes(64, 1)), .Timezone = "UTC", .Macro = 7}, now);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, types::WebDown_PeerPing{});
}

TEST_F(PeerPingTest, ActionAnswersAskerAndRejectsBadRequests) {
  // Recorded at the current time, so the two-day window covers it.
  Put(dt::Now(), true, 12);
  const std::string peer = util::HexEncode(kPeer);
  ASSERT_TRUE(Fn_WebUp_PeerPing(s.web, s.Conn(0),
                                types::Encode(types::WebUp_PeerPing{.PeerId = peer, .Timezone = "UTC", .Macro = 2})));
  // Only the asking session receives the code-18 answer.
  auto answers = s.conns[0]->Records<types::WebDown_PeerPing>(18);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].Macro.empty());
  EXPECT_EQ(answers[0].Macro.back().PercentUptime, 100);
  EXPECT_EQ(s.conns[1]->Count(), 0u);

  s.ClearAll();
  struct Case {
    std::string name;
    types::WebUp_PeerPing up;
    std::string err;  // empty: any error
  };
  // Missing zone and missing peer share one error text. An unknown zone passes LocateZone's error
  // through unchanged. A non-hex peer id may fail with any error.
  const Case cases[] = {
      {"no zone", {.PeerId = peer, .Macro = 1}, "missing required field"},
      {"no peer", {.Timezone = "UTC", .Macro = 1}, "missing required field"},
      {"unknown zone", {.PeerId = peer, .Timezone = "Mars/Olympus_Mons", .Macro = 1},
       dt::LocateZone("Mars/Olympus_Mons").error().text()},
      {"bad peer id", {.PeerId = "xyz", .Timezone = "UTC", .Macro = 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Fn_WebUp_PeerPing(s.web, s.Conn(0), types::Encode(c.up));
    ASSERT_FALSE(st);
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // No failing request sends anything to the asker.
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

}  // namespace
}  // namespace ferncask::core::web
