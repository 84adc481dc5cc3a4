#include <functional>
#include <limits>
#include <map>

#include "core/db/db.h"
#include "core/util/util.h"
#include "core/web/contacts.h"

namespace ferncask::core::web {
namespace {

namespace dt = datetime;

constexpr uint16_t kActionPeerPing = 18;

// Calls `visit` with the time and record of every decodable ping of the peer whose key lies
// from the stable key of `from` up to the stable key of `to`, in key order. A peer without
// pings gives nothing.
void WalkPings(const Bytes& peerId, const dt::DateTime& from, const dt::DateTime& to,
               const std::function<void(const dt::DateTime&, const types::PeerPing&)>& visit) {
  kv::Db* store = db::Store();
  if (store == nullptr) return;
  const Bytes first = dt::ToIndexStable(from);
  const Bytes last = dt::ToIndexStable(to);
  (void)store->View([&](kv::Tx& tx) -> Status {
    auto pings = db::BucketPath(tx, {db::kPeersBucket, peerId, db::kPingsBucket});
    if (!pings) return Ok();
    auto cursor = (*pings)->Cursor();
    for (auto entry = cursor.Seek(first); entry && kv::CompareKeys(entry->key, last) <= 0;
         entry = cursor.Next()) {
      if (entry->bucket) continue;
      types::PeerPing ping;
      if (!types::Decode(entry->value, ping)) continue;
      visit(dt::ToTimezone(dt::FromUnixMsByte(entry->key), from.zone()), ping);
    }
    return Ok();
  });
}

struct DayCount {
  uint64_t start = 0;  // Unix seconds of the day's 00:00
  uint32_t all = 0;
  uint32_t ok = 0;
  uint32_t latencySum = 0;  // wraps like the 32-bit latencies it adds up
};

types::WebDown_PeerPing__Macro Summarise(const DayCount& day) {
  types::WebDown_PeerPing__Macro macro{.Ts = day.start};
  if (day.ok == 0) return macro;
  const float percent = float(day.ok) / float(day.all) * 100.0f;
  const float average = float(day.latencySum) / float(day.ok);
  macro.PercentUptime = static_cast<uint8_t>(percent);
  // A float holding the largest 32-bit sum rounds up past it; keep the cast in range.
  macro.AvgLatency = average >= 4294967295.0f ? std::numeric_limits<uint32_t>::max()
                                              : static_cast<uint32_t>(average);
  return macro;
}

}  // namespace

Result<types::WebDown_PeerPing> PeerPingStats(const types::WebUp_PeerPing& up,
                                              const dt::DateTime& now) {
  if (up.PeerId.empty() || up.Timezone.empty()) return Error("missing required field");
  auto peerId = util::HexDecode(up.PeerId);
  if (!peerId) return peerId.error();
  auto zone = dt::LocateZone(up.Timezone);
  if (!zone) return zone.error();

  types::WebDown_PeerPing down;
  if (up.Macro != 0) {
    const dt::DateTime today = dt::ToTimezone(now, *zone);
    const dt::DateTime from = dt::StartOfDay(today).AddDays(-(int(up.Macro) - 1));
    // Keyed by the day's start in milliseconds, so days come out in ascending order.
    std::map<int64_t, DayCount> days;
    WalkPings(*peerId, from, dt::EndOfDay(today), [&](const dt::DateTime& t, const types::PeerPing& ping) {
      const dt::DateTime dayStart = dt::StartOfDay(t);
      DayCount& day = days[dayStart.UnixMilli()];
      day.start = dt::ToUnix(dayStart);
      day.all++;
      if (ping.Ok) day.ok++;
      day.latencySum += ping.Latency;
    });
    for (const auto& [_, day] : days) down.Macro.push_back(Summarise(day));
  } else if (up.Micro != 0) {
    const dt::DateTime instant = dt::ToTimezone(dt::FromUnix(up.Micro), *zone);
    WalkPings(*peerId, dt::StartOfDay(instant), dt::EndOfDay(instant),
              [&](const dt::DateTime& t, const types::PeerPing& ping) {
                down.Micro.push_back({.Ts = dt::ToUnix(t), .Ok = ping.Ok, .Latency = ping.Latency});
              });
  }
  return down;
}

Status Fn_WebUp_PeerPing(WebContext&, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_PeerPing up;
  if (auto r = types::Decode(payload, up); !r) return r.error();
  auto down = PeerPingStats(up, dt::Now());
  if (!down) return down.error();
  return SendParcelToOne(conn, kActionPeerPing, *down);
}

}  // namespace ferncask::core::web
