/*
 * Runs the node's periodic jobs, each on a detached thread that never stops. RunSlotLoop ties a
 * SlotLoop's slot functions to the server bucket: it runs the work, stores the slot's start time,
 * then sleeps until the next slot plus jitter. On start it skips the current slot if that slot is
 * already stored. The two network loops store nothing; they only sleep and run. All time reads and
 * sleeps go through a Clock, so the same loops can run on a clock other than RealClock.
 */
#include "core/schedule/schedule.h"

#include <thread>

#include "core/db/db.h"

namespace ferncask::core::schedule {
namespace {

using namespace std::chrono_literals;
namespace dt = datetime;

class RealClock : public Clock {
 public:
  DateTime Now() override { return dt::Now(); }
  bool SleepUntil(const DateTime& t) override {
    // Sleep in short steps against the wall clock, so that a suspended machine or a changed
    // clock does not stretch the wait.
    for (;;) {
      const auto left = t.Diff(dt::Now());
      // Returns only true, so the system clock never ends a loop.
      if (left <= dt::Duration::zero()) return true;
      // Waits at most 30 seconds at a time, then measures again what is left.
      std::this_thread::sleep_for(std::min<dt::Duration>(left, 30s));
    }
  }
};

DateTime HourOf(const DateTime& t) { return dt::StartOfTime(t, 1h); }
// Adds an hour and rounds down, so a slot that starts mid-hour still moves to the start of the
// following hour.
DateTime NextHour(const DateTime& slot) { return HourOf(slot.Add(1h)); }
DateTime DayOf(const DateTime& t) { return dt::StartOfDay(t); }
DateTime NextDay(const DateTime& slot) { return dt::StartOfDay(slot.AddDays(1)); }
DateTime WeekOf(const DateTime& t) { return dt::StartOfWeek(t); }
DateTime NextWeek(const DateTime& slot) { return dt::StartOfWeek(slot.AddDays(7)); }

bool SlotIsDone(const SlotLoop& loop, const DateTime& slot) {
  kv::Db* store = db::Store();
  if (store == nullptr) return false;
  bool done = false;
  (void)store->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    auto stored = server != nullptr ? server->Get(loop.key) : std::nullopt;
    // A missing value, or one shorter than 8 bytes, counts as not done, so the work runs.
    done = stored && stored->size() >= 8 && dt::FromUnixByte(*stored).Equal(slot);
    return Ok();
  });
  return done;
}

void StoreSlot(const SlotLoop& loop, const DateTime& slot) {
  kv::Db* store = db::Store();
  if (store == nullptr) return;
  (void)store->Update([&](kv::Tx& tx) -> Status {  // an error is ignored: the work runs again
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    // Any failure here only means the slot is not recorded, and its work runs again after a
    // restart.
    if (server == nullptr) return Error("bucket path reached nil segment");
    return server->Put(loop.key, dt::ToUnixByte(slot));
  });
}

void Run(const std::function<void()>& work) {
  if (work) work();
}

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

const SlotLoop kHourlyLoop{db::kLastHourlyKey, HourOf, NextHour, 10min};
const SlotLoop kDailyLoop{db::kLastDailyKey, DayOf, NextDay, 3h};
const SlotLoop kWeeklyLoop{db::kLastWeeklyKey, WeekOf, NextWeek, 3h};

void RunSlotLoop(const SlotLoop& loop, Clock& clock, const std::function<void()>& work) {
  DateTime slot = loop.slotOf(clock.Now());
  // A restart within a slot that is already stored skips the first run; a restart in a new slot
  // runs the work at once.
  bool runNow = !SlotIsDone(loop, slot);
  for (;;) {
    if (runNow) {
      Run(work);
      StoreSlot(loop, slot);
    }
    // After the first pass, every following slot runs.
    runNow = true;
    slot = loop.next(slot);
    if (!clock.SleepUntil(dt::PlusJitter(slot, loop.jitter))) return;
    // After a long sleep (a suspended machine) continue with the current slot, not with each
    // one that passed meanwhile.
    const DateTime current = loop.slotOf(clock.Now());
    // For example, the hourly loop waits for 11:00, but the machine wakes at 14:20. The current
    // slot is then 14:00, which is after 11:00, so 14:00 runs once, is stored, and the next wait
    // is for 15:00.
    if (current.After(slot)) slot = current;
  }
}

void RunDailyNetworkLoop(Clock& clock, const std::function<void()>& work) {
  for (;;) {
    Run(work);
    // The outer StartOfDay brings the day after back to its start, which is the next local
    // midnight.
    const DateTime nextMidnight = dt::StartOfDay(dt::StartOfDay(clock.Now()).AddDays(1));
    if (!clock.SleepUntil(dt::PlusJitter(nextMidnight, 3h))) return;
  }
}

void RunTenMinuteLoop(Clock& clock, const std::function<void()>& work) {
  for (;;) {
    // For example, at 10:07, adding 10 minutes gives 10:17, which rounds down to 10:10; the work
    // runs between 10:10 and 10:11. Unlike the daily network loop, this loop does not run at
    // start.
    const DateTime mark = dt::StartOfTime(clock.Now().Add(10min), 10min);
    if (!clock.SleepUntil(dt::PlusJitter(mark, 60s))) return;
    Run(work);
  }
}

void InitSchedule(Jobs jobs) {
  Clock& clock = SystemClock();
  // The clock is a function-local static that outlives the threads. Each thread gets its own copy
  // of its job.
  std::thread([&clock, work = jobs.dailyNetwork] { RunDailyNetworkLoop(clock, work); }).detach();
  std::thread([&clock, work = jobs.tenMinutes] { RunTenMinuteLoop(clock, work); }).detach();
  std::thread([&clock, work = jobs.hourly] { RunSlotLoop(kHourlyLoop, clock, work); }).detach();
  std::thread([&clock, work = jobs.daily] { RunSlotLoop(kDailyLoop, clock, work); }).detach();
  std::thread([&clock, work = jobs.weekly] { RunSlotLoop(kWeeklyLoop, clock, work); }).detach();
}

}  // namespace ferncask::core::schedule
