#include "core/datetime/datetime.h"

#include <mutex>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <thread>

namespace ferncask::core::datetime {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Stored and received times are clamped to about ±285 years around 1970, so that nanosecond
// arithmetic and zone offsets never overflow on values that come from disk or from peers.
constexpr int64_t kMaxUnixSeconds = 9'000'000'000;

// splitmix64: fast, non-cryptographic, one per thread so no locking is needed.
class FastRandom {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }

  explicit FastRandom(uint64_t seed) : state_(seed) {}

  result_type operator()() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

uint64_t Seed() {
  try {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  } catch (const std::exception&) {
    // No entropy source: the clock and thread still keep threads' sequences apart.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint64_t>(now) ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
}

FastRandom& Rng() {
  thread_local FastRandom rng(Seed());
  return rng;
}

// The instant of a reading in zone. A reading that occurs twice (clocks set back) gives the
// occurrence with offset_hint when given and possible, else the earlier one; a skipped reading
// gives the instant of the change.
Instant ToInstant(LocalTime local, Zone zone, std::optional<seconds> offset_hint = std::nullopt) {
  Instant naive(local.time_since_epoch());
  if (zone == nullptr) return naive;
  date::local_info info = zone->get_info(date::floor<seconds>(local));
  if (info.result == date::local_info::nonexistent) return Instant(info.first.end);
  if (info.result == date::local_info::ambiguous && offset_hint == info.second.offset) {
    return naive - info.second.offset;
  }
  return naive - info.first.offset;
}

Zone FindLocalZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (auto zone = LocateZone(name); zone.ok()) return *zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  if (auto zone = LocateZone("UTC"); zone.ok()) return *zone;
  return nullptr;
}

Bytes IndexKey(const DateTime& t, uint8_t last) {
  auto ms = static_cast<uint64_t>(t.UnixMilli());
  Bytes key(kIndexSize);
  for (int i = 7; i >= 0; --i, ms >>= 8) key[i] = static_cast<uint8_t>(ms);
  key[8] = last;
  return key;
}

uint64_t ReadBigEndian64(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

LocalTime DateTime::Local() const {
  if (zone_ == nullptr) return LocalTime(instant_.time_since_epoch());
  return zone_->to_local(instant_);
}

seconds DateTime::Offset() const {
  if (zone_ == nullptr) return seconds(0);
  return zone_->get_info(date::floor<seconds>(instant_)).offset;
}

DateTime DateTime::AddDays(int n) const {
  return DateTime(ToInstant(Local() + days(n), zone_, Offset()), zone_);
}

int64_t DateTime::UnixMilli() const {
  return date::floor<milliseconds>(instant_).time_since_epoch().count();
}

Zone LocalZone() {
  static const Zone zone = FindLocalZone();
  return zone;
}

Result<Zone> LocateZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Error("unknown time zone " + std::string(name));
  }
}

DateTime FromLocal(LocalTime local, Zone zone) { return DateTime(ToInstant(local, zone), zone); }

DateTime Now() {
  return DateTime(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()),
                  LocalZone());
}

Bytes Index() {
  // Keys made in the same millisecond would otherwise sort by their random byte, and two of
  // them could even be equal: a message written right after another could show before it or
  // replace it. Within this process every key is greater than the one before.
  static std::mutex mu;
  static Bytes last;
  Bytes key = ToIndex(Now());
  std::lock_guard lock(mu);
  if (!last.empty() && !(last < key)) {
    key = last;
    for (size_t i = key.size(); i-- > 0;) {
      if (++key[i] != 0) break;
    }
  }
  last = key;
  return key;
}

DateTime FromUnix(uint64_t s) {
  int64_t clamped = s > uint64_t(kMaxUnixSeconds) ? kMaxUnixSeconds : static_cast<int64_t>(s);
  return DateTime(Instant(seconds(clamped)), LocalZone());
}

DateTime FromUnixMilli(int64_t ms) {
  ms = std::clamp(ms, -kMaxUnixSeconds * 1000, kMaxUnixSeconds * 1000);
  return DateTime(Instant(milliseconds(ms)), LocalZone());
}

DateTime FromUnixByte(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return Now();
  return FromUnix(ReadBigEndian64(bytes));
}

DateTime FromUnixMsByte(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return Now();
  return FromUnixMilli(static_cast<int64_t>(ReadBigEndian64(bytes)));
}

uint64_t ToUnix(const DateTime& t) {
  int64_t s = date::floor<seconds>(t.instant()).time_since_epoch().count();
  // Unix seconds are unsigned: an instant before 1970 would otherwise wrap to a far future.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Bytes ToUnixByte(const DateTime& t) {
  uint64_t s = ToUnix(t);
  Bytes out(8);
  for (int i = 7; i >= 0; --i, s >>= 8) out[i] = static_cast<uint8_t>(s);
  return out;
}

Bytes ToIndex(const DateTime& t) { return IndexKey(t, static_cast<uint8_t>(Rng()())); }

Bytes ToIndexStable(const DateTime& t) { return IndexKey(t, 0); }

std::string ToISO(const DateTime& t) {
  LocalTime local = t.Local();
  auto day = date::floor<days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<milliseconds> tod(date::floor<milliseconds>(local - day));

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                        static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()),
                        static_cast<int>(tod.subseconds().count()));
  std::string out(buf, n);

  int64_t offset = t.Offset().count();
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(offset / 3600),
                static_cast<int>(offset % 3600 / 60));
  return out + buf;
}

DateTime ToTimezone(const DateTime& t, Zone zone) { return DateTime(t.instant(), zone); }

DateTime PlusJitter(const DateTime& t, Duration d) {
  if (d <= Duration::zero()) return t;
  std::uniform_int_distribution<Duration::rep> dist(0, d.count());
  return t.Add(Duration(dist(Rng())));
}

DateTime StartOfTime(const DateTime& t, Duration d) {
  if (d < seconds(1)) return t;
  LocalTime local = t.Local();
  auto day = date::floor<days>(local);
  date::hh_mm_ss<Duration> tod(local - day);
  hours h = tod.hours();
  minutes m = tod.minutes();
  seconds s = tod.seconds();
  // Rounded within the enclosing minute, hour or day, so e.g. 7 hours gives 00:00, 07:00, 14:00
  // and 21:00 every day.
  if (d < minutes(1)) {
    auto n = d / seconds(1);
    s = seconds(s.count() / n * n);
  } else if (d < hours(1)) {
    auto n = d / minutes(1);
    m = minutes(m.count() / n * n);
    s = seconds(0);
  } else {
    auto n = d / hours(1);
    h = hours(h.count() / n * n);
    m = minutes(0);
    s = seconds(0);
  }
  // Prefer t's own offset so that in the repeated hour of a clock change the result is not an
  // hour too early.
  return DateTime(ToInstant(day + h + m + s, t.zone(), t.Offset()), t.zone());
}

DateTime StartOfDay(const DateTime& t) {
  return FromLocal(LocalTime(date::floor<days>(t.Local())), t.zone());
}

DateTime EndOfDay(const DateTime& t) {
  auto next = date::floor<days>(t.Local()) + days(1);
  return FromLocal(LocalTime(next), t.zone()).Add(-milliseconds(1));
}

DateTime StartOfWeek(const DateTime& t) {
  auto day = date::floor<days>(t.Local());
  unsigned wd = date::weekday(day).c_encoding();  // Sunday 0 .. Saturday 6
  auto back = days(wd == 0 ? 6 : wd - 1);
  return FromLocal(LocalTime(day - back), t.zone());
}

}  // namespace ferncask::core::datetime
