#pragma once
// One time type for the whole node: an instant plus the time zone its calendar fields are read
// in, and the byte and text forms in which times are stored, sent and shown.

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::datetime {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::sys_time<Duration>;
using LocalTime = date::local_time<Duration>;
// A zone of the OS time zone database. nullptr stands for UTC (used when no database is found).
using Zone = const date::time_zone*;

// Length of a time index key: 8 bytes of big-endian Unix milliseconds and one random byte.
inline constexpr size_t kIndexSize = 9;

class DateTime {
 public:
  DateTime() = default;  // 1970-01-01T00:00:00Z, read in UTC
  DateTime(Instant instant, Zone zone) : instant_(instant), zone_(zone) {}

  Instant instant() const { return instant_; }
  Zone zone() const { return zone_; }

  // The calendar reading of the instant in its zone, and the zone's UTC offset at the instant.
  LocalTime Local() const;
  std::chrono::seconds Offset() const;

  // These compare instants; the zones play no part.
  bool Before(const DateTime& other) const { return instant_ < other.instant_; }
  bool After(const DateTime& other) const { return instant_ > other.instant_; }
  bool Equal(const DateTime& other) const { return instant_ == other.instant_; }
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.Equal(b); }
  friend auto operator<=>(const DateTime& a, const DateTime& b) {
    return a.instant_ <=> b.instant_;
  }

  // this minus other.
  Duration Diff(const DateTime& other) const { return instant_ - other.instant_; }
  DateTime Add(Duration d) const { return DateTime(instant_ + d, zone_); }
  // Adds calendar days in the value's zone keeping the wall-clock time, so across a daylight
  // saving change a day lasts 23 or 25 hours.
  DateTime AddDays(int days) const;

  // Unix time in milliseconds (rounded towards the past).
  int64_t UnixMilli() const;

 private:
  Instant instant_{};
  Zone zone_ = nullptr;
};

// The node's zone: TZ if set and found, else the system's zone, else UTC. Found once.
Zone LocalZone();
// Looks a zone up by its IANA name ("Europe/Berlin", "UTC").
Result<Zone> LocateZone(std::string_view name);
// The instant whose reading in zone is local. A reading skipped by a daylight saving change gives
// the instant of the change; a reading that occurs twice gives the earlier instant.
DateTime FromLocal(LocalTime local, Zone zone);

DateTime Now();
Bytes Index();

DateTime FromUnix(uint64_t seconds);
DateTime FromUnixMilli(int64_t milliseconds);
DateTime FromUnixByte(std::span<const uint8_t> bytes);
DateTime FromUnixMsByte(std::span<const uint8_t> bytes);

uint64_t ToUnix(const DateTime& t);
Bytes ToUnixByte(const DateTime& t);
Bytes ToIndex(const DateTime& t);
Bytes ToIndexStable(const DateTime& t);
std::string ToISO(const DateTime& t);
DateTime ToTimezone(const DateTime& t, Zone zone);

DateTime PlusJitter(const DateTime& t, Duration d);
DateTime StartOfTime(const DateTime& t, Duration d);
DateTime StartOfDay(const DateTime& t);
DateTime EndOfDay(const DateTime& t);
DateTime StartOfWeek(const DateTime& t);

}  // namespace ferncask::core::datetime
