#include "core/datetime/datetime.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ferncask::core::datetime {
namespace {

using namespace std::chrono_literals;
using date::local_days;
using date::year;

Zone Z(const char* name) {
  auto zone = LocateZone(name);
  EXPECT_TRUE(zone.ok()) << name;
  return zone.ok() ? *zone : nullptr;
}

// A wall-clock reading in a named zone.
DateTime At(const char* zone, date::year_month_day day, Duration time_of_day = 0ns) {
  return FromLocal(LocalTime(local_days(day)) + time_of_day, Z(zone));
}

date::year_month_day Ymd(int y, unsigned m, unsigned d) {
  return year(y) / date::month(m) / date::day(d);
}

DateTime FromUnixNanos(int64_t ns) { return DateTime(Instant(Duration(ns)), Z("UTC")); }

TEST(DateTimeZones, LocateZone) {
  EXPECT_NE(Z("Europe/Berlin"), nullptr);
  auto missing = LocateZone("Nowhere/Atlantis");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "unknown time zone Nowhere/Atlantis");
}

TEST(DateTimeZones, ClockAndStoredValuesUseLocalZone) {
  EXPECT_EQ(Now().zone(), LocalZone());
  EXPECT_EQ(FromUnix(5).zone(), LocalZone());
  EXPECT_EQ(FromUnixMsByte(ToIndexStable(FromUnix(5))).zone(), LocalZone());
}

TEST(DateTimeCompare, InstantsRegardlessOfZone) {
  DateTime utc = At("UTC", Ymd(2026, 1, 10), 12h);
  DateTime berlin = ToTimezone(utc, Z("Europe/Berlin"));
  EXPECT_TRUE(utc.Equal(berlin));
  EXPECT_EQ(ToISO(berlin), "2026-01-10T13:00:00.000+01:00");

  DateTime later = berlin.Add(1ms);
  EXPECT_TRUE(utc.Before(later));
  EXPECT_TRUE(later.After(utc));
  EXPECT_FALSE(utc.After(later));
  EXPECT_EQ(later.Diff(utc), 1ms);
  EXPECT_EQ(utc.Diff(later), -1ms);
}

TEST(DateTimeUnix, SecondsAndBytes) {
  DateTime t = FromUnix(1'700'000'000);
  EXPECT_EQ(ToUnix(t), 1'700'000'000u);
  EXPECT_EQ(ToUnixByte(t), (Bytes{0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x00}));
  EXPECT_EQ(ToUnix(FromUnixByte(ToUnixByte(t))), 1'700'000'000u);
  // Only the first 8 bytes count.
  Bytes longer = ToUnixByte(t);
  longer.push_back(0x99);
  EXPECT_EQ(ToUnix(FromUnixByte(longer)), 1'700'000'000u);
  // Fractions are dropped, not rounded.
  EXPECT_EQ(ToUnix(FromUnixNanos(1'999'999'999)), 1u);
  EXPECT_EQ(FromUnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(FromUnixNanos(-1).UnixMilli(), -1);
}

TEST(DateTimeUnix, ShortInputGivesNow) {
  DateTime before = Now();
  DateTime a = FromUnixByte(Bytes(7, 0));
  DateTime b = FromUnixMsByte(Bytes(7, 0));
  DateTime after = Now();
  for (const DateTime& t : {a, b}) {
    EXPECT_FALSE(t.Before(before));
    EXPECT_FALSE(t.After(after));
  }
}

TEST(DateTimeUnix, ExtremeStoredValuesStayUsable) {
  // Values read from disk or from peers may be anything; they must not overflow.
  DateTime far = FromUnix(UINT64_MAX);
  EXPECT_GT(ToUnix(far), 9'000'000'000u - 1);
  EXPECT_EQ(ToISO(ToTimezone(far, Z("UTC"))).substr(0, 4), "2255");
  DateTime far_ms = FromUnixMsByte(Bytes(8, 0x7f));
  EXPECT_TRUE(far_ms.After(FromUnix(4'000'000'000)));
  DateTime early_ms = FromUnixMsByte(Bytes{0x80, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(early_ms.Before(FromUnixMilli(0)));

  // All ones is -1 ms as a signed number.
  DateTime minus_one = ToTimezone(FromUnixMsByte(Bytes(8, 0xff)), Z("UTC"));
  EXPECT_EQ(ToISO(minus_one), "1969-12-31T23:59:59.999Z");
  // Unix seconds are unsigned: instants before 1970 give 0 rather than wrapping around.
  EXPECT_EQ(ToUnix(minus_one), 0u);
  EXPECT_EQ(ToUnixByte(minus_one), Bytes(8, 0));
}

TEST(DateTimeIndex, BigEndianMillisecondsThenRandomByte) {
  Bytes key = ToIndex(FromUnixNanos(1'500'000'000));
  ASSERT_EQ(key.size(), kIndexSize);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 8),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xdc}));

  // The whole milliseconds of the fraction count; the rest is dropped.
  Bytes stable = ToIndexStable(FromUnixNanos(1'700'000'000'123'999'999));
  EXPECT_EQ(stable, (Bytes{0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x7b, 0x00}));
}

TEST(DateTimeIndex, KeysOfNowAreUniqueAndInOrderEvenWithinOneMillisecond) {
  Bytes before = ToIndex(Now().Add(std::chrono::milliseconds(-1)));
  Bytes previous;
  for (int i = 0; i < 2000; i++) {
    Bytes key = Index();
    ASSERT_EQ(key.size(), kIndexSize);
    if (!previous.empty()) ASSERT_LT(previous, key) << i;
    previous = key;
  }
  EXPECT_LT(before, previous);
  // They still tell the time they were made (give or take the keys of a crowded millisecond).
  EXPECT_LT(std::abs(FromUnixMsByte(previous).UnixMilli() - Now().UnixMilli()), 1000);
}

TEST(DateTimeIndex, KeyGivesBackItsTime) {
  DateTime t = FromUnixNanos(1'700'000'000'123'456'789);
  Bytes key = ToIndex(t);
  key[8] = 0xff;  // the ninth byte is ignored
  EXPECT_EQ(FromUnixMsByte(key).UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(FromUnixMsByte(ToIndexStable(t)).UnixMilli(), 1'700'000'000'123);
}

TEST(DateTimeIndex, StableKeyBoundsItsMillisecond) {
  // 256 ms: the millisecond before differs in two bytes (0x00ff vs 0x0100).
  DateTime t = FromUnixNanos(256'000'000);
  DateTime previous = FromUnixNanos(255'999'999);
  Bytes stable = ToIndexStable(t);
  Bytes previous_max = ToIndexStable(previous);
  previous_max[8] = 0xff;
  EXPECT_LT(previous_max, stable);

  std::set<uint8_t> last_bytes;
  for (int i = 0; i < 200; ++i) {
    Bytes key = ToIndex(t.Add(999'999ns));
    EXPECT_LE(stable, key);
    EXPECT_LT(ToIndex(previous), stable);
    last_bytes.insert(key[8]);
  }
  EXPECT_GT(last_bytes.size(), 1u) << "the last byte is not random";

  Bytes now = Index();
  EXPECT_EQ(now.size(), kIndexSize);
  // Not later than now, but for the few milliseconds a burst of earlier keys may have taken.
  EXPECT_LE(FromUnixMsByte(now).Diff(Now()), 100ms);
}

TEST(DateTimeISO, WebTimeText) {
  struct Case {
    const char* zone;
    date::year_month_day day;
    Duration time;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", Ymd(2026, 3, 5), 7h + 8min + 9s, "2026-03-05T07:08:09.000Z"},
      {"UTC", Ymd(2026, 3, 5), 23h + 59min + 59s + 999'999'999ns, "2026-03-05T23:59:59.999Z"},
      {"Europe/Berlin", Ymd(2026, 1, 2), 3h + 4min + 5s + 60ms, "2026-01-02T03:04:05.060+01:00"},
      {"Europe/Berlin", Ymd(2026, 7, 2), 0ns, "2026-07-02T00:00:00.000+02:00"},
      {"America/New_York", Ymd(2026, 12, 31), 22h + 1ms, "2026-12-31T22:00:00.001-05:00"},
      {"Asia/Kolkata", Ymd(2026, 6, 1), 9h + 30min, "2026-06-01T09:30:00.000+05:30"},
      {"Europe/London", Ymd(2026, 1, 15), 12h, "2026-01-15T12:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToISO(At(c.zone, c.day, c.time)), c.want) << c.zone;
  }
}

TEST(DateTimeCalendar, StartOfTime) {
  struct Case {
    const char* zone;
    Duration time_of_day;
    Duration d;
    Duration want;
  };
  const Case cases[] = {
      // Below a second, nothing changes.
      {"UTC", 14h + 37min + 25s + 700ms, 999ms, 14h + 37min + 25s + 700ms},
      {"UTC", 14h + 37min + 25s + 700ms, 0s, 14h + 37min + 25s + 700ms},
      {"UTC", 14h + 37min + 25s + 700ms, -5s, 14h + 37min + 25s + 700ms},
      // Seconds.
      {"UTC", 14h + 37min + 25s + 700ms, 1s, 14h + 37min + 25s},
      {"UTC", 14h + 37min + 25s + 700ms, 15s, 14h + 37min + 15s},
      {"UTC", 14h + 37min + 25s, 59s + 999ms, 14h + 37min},
      // Minutes, counted from the top of the hour.
      {"UTC", 14h + 37min + 25s, 10min, 14h + 30min},
      {"UTC", 14h + 37min + 25s, 7min, 14h + 35min},
      {"UTC", 14h + 37min + 25s, 59min + 59s, 14h},
      {"UTC", 14h + 59min + 30s, 59min + 59s, 14h + 59min},
      // Hours, counted from midnight.
      {"UTC", 14h + 37min + 25s, 1h, 14h},
      {"UTC", 13h + 20min, 7h, 7h},
      {"UTC", 6h + 59min, 7h, 0h},
      {"UTC", 23h + 59min, 7h, 21h},
      {"UTC", 14h + 37min, 24h, 0h},
      {"UTC", 14h + 37min, 24h * 30, 0h},
      // The clock fields are read in the value's zone, not in UTC.
      {"Asia/Kolkata", 14h + 37min, 1h, 14h},
      {"Asia/Kolkata", 14h + 37min, 24h, 0h},
      {"America/New_York", 22h + 10min, 6h, 18h},
  };
  for (const Case& c : cases) {
    DateTime t = At(c.zone, Ymd(2026, 5, 20), c.time_of_day);
    DateTime want = At(c.zone, Ymd(2026, 5, 20), c.want);
    DateTime got = StartOfTime(t, c.d);
    EXPECT_EQ(ToISO(got), ToISO(want)) << c.zone << " d=" << c.d.count() << "ns";
    EXPECT_EQ(got.zone(), t.zone());
  }
}

TEST(DateTimeCalendar, StartOfTimeInRepeatedHour) {
  // Berlin 2026-10-25: 03:00 CEST becomes 02:00 CET, so 02:30 happens twice.
  DateTime second_0230 = ToTimezone(At("UTC", Ymd(2026, 10, 25), 1h + 30min), Z("Europe/Berlin"));
  ASSERT_EQ(ToISO(second_0230), "2026-10-25T02:30:00.000+01:00");
  EXPECT_EQ(ToISO(StartOfTime(second_0230, 1h)), "2026-10-25T02:00:00.000+01:00");
  EXPECT_EQ(ToISO(StartOfTime(second_0230, 10min)), "2026-10-25T02:30:00.000+01:00");

  DateTime first_0230 = ToTimezone(At("UTC", Ymd(2026, 10, 25), 30min), Z("Europe/Berlin"));
  ASSERT_EQ(ToISO(first_0230), "2026-10-25T02:30:00.000+02:00");
  EXPECT_EQ(ToISO(StartOfTime(first_0230, 1h)), "2026-10-25T02:00:00.000+02:00");
  EXPECT_EQ(ToISO(StartOfTime(first_0230, 24h)), "2026-10-25T00:00:00.000+02:00");
}

TEST(DateTimeCalendar, StartAndEndOfDay) {
  struct Case {
    const char* zone;
    date::year_month_day day;
    Duration length;  // from the start of the day to the start of the next
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {"UTC", Ymd(2026, 5, 20), 24h, "2026-05-20T00:00:00.000Z", "2026-05-20T23:59:59.999Z"},
      {"Europe/Berlin", Ymd(2026, 3, 29), 23h, "2026-03-29T00:00:00.000+01:00",
       "2026-03-29T23:59:59.999+02:00"},
      {"Europe/Berlin", Ymd(2026, 10, 25), 25h, "2026-10-25T00:00:00.000+02:00",
       "2026-10-25T23:59:59.999+01:00"},
      {"America/New_York", Ymd(2026, 3, 8), 23h, "2026-03-08T00:00:00.000-05:00",
       "2026-03-08T23:59:59.999-04:00"},
  };
  for (const Case& c : cases) {
    for (Duration time : {Duration(0), Duration(11h + 15min), Duration(22h + 59min)}) {
      DateTime t = At(c.zone, c.day, time);
      DateTime start = StartOfDay(t);
      DateTime end = EndOfDay(t);
      EXPECT_EQ(ToISO(start), c.start) << c.zone;
      EXPECT_EQ(ToISO(end), c.end) << c.zone;
      EXPECT_EQ(end.Diff(start), c.length - 1ms) << c.zone;
    }
  }
  // Late evening in New York is already the next day in UTC; the day is New York's.
  DateTime evening = At("America/New_York", Ymd(2026, 5, 20), 21h);
  EXPECT_EQ(ToISO(StartOfDay(evening)), "2026-05-20T00:00:00.000-04:00");
}

TEST(DateTimeCalendar, StartOfWeek) {
  struct Case {
    const char* zone;
    date::year_month_day day;
    Duration time;
    const char* want;
  };
  // 2026-03-02 is a Monday.
  const Case cases[] = {
      {"UTC", Ymd(2026, 3, 2), 0h, "2026-03-02T00:00:00.000Z"},
      {"UTC", Ymd(2026, 3, 2), 10h, "2026-03-02T00:00:00.000Z"},
      {"UTC", Ymd(2026, 3, 4), 10h, "2026-03-02T00:00:00.000Z"},
      {"UTC", Ymd(2026, 3, 7), 23h + 59min, "2026-03-02T00:00:00.000Z"},
      {"UTC", Ymd(2026, 3, 8), 21h, "2026-03-02T00:00:00.000Z"},
      {"UTC", Ymd(2026, 3, 9), 0h, "2026-03-09T00:00:00.000Z"},
      // Across a month and year boundary.
      {"UTC", Ymd(2026, 1, 3), 12h, "2025-12-29T00:00:00.000Z"},
      // Sunday evening after the clocks went forward: Monday is still in winter time.
      {"Europe/Berlin", Ymd(2026, 3, 29), 20h, "2026-03-23T00:00:00.000+01:00"},
      // Sunday 21:00 in New York is Monday in UTC; the week is New York's.
      {"America/New_York", Ymd(2026, 3, 15), 21h, "2026-03-09T00:00:00.000-04:00"},
  };
  for (const Case& c : cases) {
    DateTime t = At(c.zone, c.day, c.time);
    EXPECT_EQ(ToISO(StartOfWeek(t)), c.want) << ToISO(t);
  }
  DateTime monday = At("Europe/Berlin", Ymd(2026, 3, 2));
  EXPECT_TRUE(StartOfWeek(monday).Equal(monday));
}

TEST(DateTimeCalendar, AddDaysKeepsWallClock) {
  DateTime t = At("Europe/Berlin", Ymd(2026, 3, 28), 12h);
  DateTime next = t.AddDays(1);
  EXPECT_EQ(ToISO(next), "2026-03-29T12:00:00.000+02:00");
  EXPECT_EQ(next.Diff(t), 23h);
  EXPECT_EQ(ToISO(next.AddDays(-1)), ToISO(t));

  DateTime autumn = At("Europe/Berlin", Ymd(2026, 10, 24), 12h);
  EXPECT_EQ(autumn.AddDays(1).Diff(autumn), 25h);
  EXPECT_EQ(ToISO(At("UTC", Ymd(2026, 2, 28), 5h).AddDays(1)), "2026-03-01T05:00:00.000Z");

  // A reading skipped by the change moves to the change itself.
  DateTime before_gap = At("Europe/Berlin", Ymd(2026, 3, 28), 2h + 30min);
  EXPECT_EQ(ToISO(before_gap.AddDays(1)), "2026-03-29T03:00:00.000+02:00");
}

TEST(DateTimeJitter, WithinBoundsAndZeroIsIdentity) {
  DateTime t = At("Asia/Kolkata", Ymd(2026, 5, 20), 10h);
  EXPECT_TRUE(PlusJitter(t, 0ns).Equal(t));
  EXPECT_TRUE(PlusJitter(t, -1s).Equal(t));

  std::set<Duration::rep> seen;
  for (int i = 0; i < 2000; ++i) {
    DateTime j = PlusJitter(t, 10ns);
    Duration added = j.Diff(t);
    ASSERT_GE(added, 0ns);
    ASSERT_LE(added, 10ns);
    EXPECT_EQ(j.zone(), t.zone());
    seen.insert(added.count());
  }
  // Both ends are reachable.
  EXPECT_EQ(seen.size(), 11u);
}

}  // namespace
}  // namespace ferncask::core::datetime
