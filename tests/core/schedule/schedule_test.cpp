/*
 * Drives the hourly, daily, weekly and network schedule loops with a fake clock and checks when
 * they run their work and when they sleep. The slot loops store the slot they last ran in the
 * database. The fixture therefore gives each test a fresh data directory and database, and a
 * second clock started later reads what the first one left. DrivenClock both moves time to each
 * requested wake-up and limits how many sleeps a loop gets, which is how each test ends a loop.
 */
#include "core/schedule/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/datadir/datadir.h"
#include "core/db/db.h"

namespace ferncask::core::schedule {
namespace {

using namespace std::chrono_literals;
namespace dt = datetime;

// A clock that jumps to each wake-up time at once and ends the loop after `maxSleeps` sleeps.
class DrivenClock : public Clock {
 public:
  DrivenClock(DateTime now, size_t maxSleeps) : now_(now), maxSleeps_(maxSleeps) {}
  DateTime Now() override { return now_; }
  bool SleepUntil(const DateTime& t) override {
    wakeups.push_back(t);
    // With maxSleeps 0 the first sleep already ends the loop but is still recorded, so tests can
    // read the next wake-up time after a single run.
    if (wakeups.size() > maxSleeps_) return false;
    // Time only moves forward, so a wake-up in the past leaves Now unchanged.
    if (t.After(now_)) now_ = t;
    return true;
  }
  void Set(DateTime now) { now_ = now; }
  std::vector<DateTime> wakeups;

 private:
  DateTime now_;
  size_t maxSleeps_;
};

DateTime Berlin(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // Looked up once; value() throws if the zone cannot be located.
  static const dt::Zone zone = dt::LocateZone("Europe/Berlin").value();
  const auto local = date::local_days{date::year{y} / date::month{mo} / date::day{d}} +
                     std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
  return dt::FromLocal(dt::LocalTime(local), zone);
}

void ExpectWithin(const DateTime& t, const DateTime& from, dt::Duration jitter) {
  // Accepts t only in the closed interval [from, from + jitter].
  EXPECT_FALSE(t.Before(from)) << dt::ToISO(t) << " before " << dt::ToISO(from);
  EXPECT_FALSE(t.After(from.Add(jitter))) << dt::ToISO(t) << " after " << dt::ToISO(from) << " + jitter";
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-schedule-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created directory's path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    datadir::SetDataDir(dir_);
    ASSERT_TRUE(db::InitDb().ok());
  }
  void TearDown() override {
    db::CloseDb();
    std::filesystem::remove_all(dir_);
  }

  // Runs the loop on the driven clock and returns the times at which the work ran.
  std::vector<DateTime> RunLoop(const SlotLoop& loop, DrivenClock& clock) {
    std::vector<DateTime> runs;
    RunSlotLoop(loop, clock, [&] { runs.push_back(clock.Now()); });
    return runs;
  }

  std::string dir_;
};


TEST_F(ScheduleTest, FreshNodeRunsHourlyDailyAndWeeklyWorkAtOnce) {
  const DateTime start = Berlin(2026, 12, 16, 13, 20);  // a Wednesday
  for (const SlotLoop* loop : {&kHourlyLoop, &kDailyLoop, &kWeeklyLoop}) {
    DrivenClock clock(start, 0);
    auto runs = RunLoop(*loop, clock);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].Equal(start));
  }
  // The next wake-ups: the next hour, the next midnight, the next Monday.
  DrivenClock hourly(start, 0), daily(start, 0), weekly(start, 0);
  RunLoop(kHourlyLoop, hourly);
  RunLoop(kDailyLoop, daily);
  RunLoop(kWeeklyLoop, weekly);
  ExpectWithin(hourly.wakeups.at(0), Berlin(2026, 12, 16, 14, 0), 10min);
  ExpectWithin(daily.wakeups.at(0), Berlin(2026, 12, 17, 0, 0), 3h);
  ExpectWithin(weekly.wakeups.at(0), Berlin(2026, 12, 21, 0, 0), 3h);
}

TEST_F(ScheduleTest, RestartWithinTheSameHourWaitsForTheNextHour) {
  DrivenClock first(Berlin(2026, 12, 16, 13, 5), 0);
  ASSERT_EQ(RunLoop(kHourlyLoop, first).size(), 1u);

  // With one sleep allowed, the loop gets a single wake-up and run before the second sleep ends
  // it.
  DrivenClock restarted(Berlin(2026, 12, 16, 13, 55), 1);
  auto runs = RunLoop(kHourlyLoop, restarted);
  ASSERT_EQ(runs.size(), 1u);  // only after the first wake-up
  ExpectWithin(restarted.wakeups[0], Berlin(2026, 12, 16, 14, 0), 10min);
  EXPECT_TRUE(runs[0].Equal(restarted.wakeups[0]));
}

TEST_F(ScheduleTest, RestartOnALaterDayRunsTheDailyWorkAtOnce) {
  DrivenClock first(Berlin(2026, 12, 15, 2, 59), 0);
  ASSERT_EQ(RunLoop(kDailyLoop, first).size(), 1u);
  DrivenClock sameDay(Berlin(2026, 12, 15, 23, 0), 0);
  // Same local day as the 02:59 run, so the daily slot is already taken.
  EXPECT_EQ(RunLoop(kDailyLoop, sameDay).size(), 0u);
  DrivenClock nextDay(Berlin(2026, 12, 16, 0, 30), 0);
  EXPECT_EQ(RunLoop(kDailyLoop, nextDay).size(), 1u);
}

TEST_F(ScheduleTest, MissedPeriodsAreNotMadeUpOneByOne) {
  DrivenClock weekAgo(Berlin(2026, 12, 9, 10, 0), 0);
  ASSERT_EQ(RunLoop(kHourlyLoop, weekAgo).size(), 1u);

  DrivenClock now(Berlin(2026, 12, 16, 10, 30), 3);
  auto runs = RunLoop(kHourlyLoop, now);
  ASSERT_EQ(runs.size(), 4u);  // the current hour at once, then one per following hour
  EXPECT_TRUE(runs[0].Equal(Berlin(2026, 12, 16, 10, 30)));
  // The three wake-ups fall on 11:00, 12:00 and 13:00, not on the hours missed during the week.
  for (int i = 0; i < 3; ++i) ExpectWithin(now.wakeups[i], Berlin(2026, 12, 16, 11 + i, 0), 10min);
}

TEST_F(ScheduleTest, DailySlotsFollowLocalMidnightAcrossDaylightSaving) {
  // Berlin goes from +01:00 to +02:00 on 2026-03-29: that day has 23 hours.
  DrivenClock clock(Berlin(2026, 3, 28, 12, 0), 3);
  RunLoop(kDailyLoop, clock);
  // Three sleeps allowed means four recorded wake-ups: the fourth returns false and ends the loop.
  ASSERT_EQ(clock.wakeups.size(), 4u);
  ExpectWithin(clock.wakeups[0], Berlin(2026, 3, 29, 0, 0), 3h);
  // The 29th has only 23 hours, so this midnight comes 23 hours after the previous one, not 24.
  ExpectWithin(clock.wakeups[1], Berlin(2026, 3, 30, 0, 0), 3h);
  ExpectWithin(clock.wakeups[2], Berlin(2026, 3, 31, 0, 0), 3h);
}

TEST_F(ScheduleTest, WeeklySlotIsMondayMidnight) {
  DrivenClock clock(Berlin(2026, 12, 20, 22, 0), 1);  // a Sunday evening
  auto runs = RunLoop(kWeeklyLoop, clock);
  EXPECT_EQ(runs.size(), 2u);
  ExpectWithin(clock.wakeups[0], Berlin(2026, 12, 21, 0, 0), 3h);

  // The stored slot is the Monday before, as 8 bytes of Unix seconds.
  ASSERT_TRUE(db::Store()->View([&](kv::Tx& tx) -> Status {
    auto stored = tx.Bucket(db::kServerBucket)->Get(db::kLastWeeklyKey);
    EXPECT_TRUE(stored.has_value());
    // The stored value is the exact Monday midnight, not the jittered wake-up time.
    EXPECT_EQ(Bytes(stored->begin(), stored->end()), dt::ToUnixByte(Berlin(2026, 12, 21, 0, 0)));
    return Ok();
  }).ok());
}

TEST(NetworkLoops, WakeUps) {
  DrivenClock tenMinutes(Berlin(2026, 12, 16, 14, 37, 25), 2);
  int runs = 0;
  // A plain test without the fixture, so these loops run here with no data directory or database
  // set up.
  RunTenMinuteLoop(tenMinutes, [&] { ++runs; });
  EXPECT_EQ(runs, 2);  // the first run waits for the next mark
  // From 14:37:25 the first mark is 14:40, then every ten minutes; the third sleep ends the loop.
  ExpectWithin(tenMinutes.wakeups[0], Berlin(2026, 12, 16, 14, 40), 60s);
  ExpectWithin(tenMinutes.wakeups[1], Berlin(2026, 12, 16, 14, 50), 60s);

  // One sleep allowed: a run at once, one wake-up at midnight and a run after it.
  DrivenClock daily(Berlin(2026, 12, 16, 14, 37), 1);
  runs = 0;
  RunDailyNetworkLoop(daily, [&] { ++runs; });
  EXPECT_EQ(runs, 2);  // at once, then after midnight
  ExpectWithin(daily.wakeups[0], Berlin(2026, 12, 17, 0, 0), 3h);
}

}  // namespace
}  // namespace ferncask::core::schedule
