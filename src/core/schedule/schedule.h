#pragma once
// The node's periodic work: five endless loops. The hourly, daily and weekly loops store the
// last slot they completed in the server bucket, so that a restart neither repeats a period's
// work nor skips it; the two network loops keep no state. Wake-ups are aligned to the start of
// a local period plus a random delay, so that nodes do not all act at the same instant.

#include <chrono>
#include <functional>
#include <span>

#include "core/datetime/datetime.h"

namespace ferncask::core::schedule {

using datetime::DateTime;

// The time source and sleeper of the loops; tests drive their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() = 0;
  // Sleeps until t (no wait when t has passed). False when the loop is to end.
  virtual bool SleepUntil(const DateTime& t) = 0;
};

// The real clock in the node's local zone; it never ends a loop.
Clock& SystemClock();

// A loop that remembers its last completed slot.
struct SlotLoop {
  std::span<const uint8_t> key;              // slot key in the server bucket
  DateTime (*slotOf)(const DateTime& t);     // start of the slot that holds t
  DateTime (*next)(const DateTime& slot);    // start of the following slot
  datetime::Duration jitter;
};

extern const SlotLoop kHourlyLoop;  // key 0x0b, the start of the hour, up to 10 minutes late
extern const SlotLoop kDailyLoop;   // key 0x0c, local midnight, up to 3 hours late
extern const SlotLoop kWeeklyLoop;  // key 0x0d, Monday local midnight, up to 3 hours late

// Runs `work` once per slot: at once for the current slot unless the stored slot says it is
// done, then at the start of each following slot plus jitter. Periods missed while the node
// was stopped are not made up one by one. Returns when the clock ends the loop.
void RunSlotLoop(const SlotLoop& loop, Clock& clock, const std::function<void()>& work);

// The daily network loop: `work` at once, then shortly after each local midnight (up to 3 h).
void RunDailyNetworkLoop(Clock& clock, const std::function<void()>& work);
// The ten-minute loop: `work` at each next ten-minute mark plus up to 60 seconds.
void RunTenMinuteLoop(Clock& clock, const std::function<void()>& work);

// The work of each loop. A loop whose jobs are not set still keeps its schedule.
struct Jobs {
  std::function<void()> dailyNetwork;  // interfaces, router, address check
  std::function<void()> tenMinutes;    // interfaces, external IPv4, address check
  std::function<void()> hourly;        // ping every peer and send its replay queue
  std::function<void()> daily;         // file expiry, candidate retries, new signing key pair
  std::function<void()> weekly;        // protocol negotiation and secret renewal
};

// Starts the five loops, each on a thread of its own, and returns.
void InitSchedule(Jobs jobs);

}  // namespace ferncask::core::schedule
