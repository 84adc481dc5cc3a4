/*
 * Pings every stored peer on its own thread. Each thread times a sender connection over all of the
 * peer's addresses, records whether it connected and how long that took under a key taken before
 * connecting, and sends the replay queue when connected. Recording runs on a second thread while
 * the replays go out. The same transaction also deletes that peer's records below the cutoff.
 */
#include "core/task/ping.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/conn/conn.h"
#include "core/conn/replay.h"
#include "core/db/db.h"
#include "core/log/log.h"

namespace ferncask::core::task {
namespace {

namespace dt = core::datetime;

// Deletes the records that sort below `cutoff` and stores this attempt.
void RecordPing(const Bytes& peerId, const Bytes& cutoff, const Bytes& key, const types::PeerPing& ping) {
  Status st = db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto pings = db::BucketPath(tx, {db::kPeersBucket, peerId, db::kPingsBucket});
    if (!pings) return pings.error();
    std::vector<Bytes> old;
    auto cursor = (*pings)->Cursor();
    for (auto e = cursor.First(); e; e = cursor.Next()) {
      Bytes k(e->key.begin(), e->key.end());
      // Keys come in ascending order, so the first key not below the cutoff ends the walk.
      // Deleting waits until the cursor is done.
      if (!(k < cutoff)) break;
      old.push_back(std::move(k));
    }
    for (const Bytes& k : old) {
      if (auto st = (*pings)->Delete(k); !st) return st;
    }
    return (*pings)->Put(key, types::Encode(ping));
  });
  if (!st) log::Debug("log connection attempt", {{"err", st.error()}});
}

void PingPeer(Bytes peerId, types::PeerNet net, Bytes cutoff) {
  using Clock = std::chrono::steady_clock;
  const Bytes key = dt::ToIndex(dt::Now());
  const auto t0 = Clock::now();
  auto conn = conn::NewSender(peerId, net, /*allIps=*/true);
  const auto t1 = Clock::now();
  types::PeerPing ping{.Ok = conn.ok()};
  if (conn) {
    // Latency is set only on success and covers just the connection setup, not the replays.
    ping.Latency = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());
  }
  std::thread recorder(RecordPing, peerId, cutoff, key, ping);
  if (conn) {
    (void)conn::SendReplays(*conn);
    (void)conn->Close();
  }
  // Joining makes sure the record is written before the peer task ends. It also keeps a joinable
  // thread object from being destroyed, which would terminate the program.
  recorder.join();
}

}  // namespace

void PeerPingAndReplayAt(const dt::DateTime& now, bool wait) {
  if (db::Store() == nullptr) return;
  // Unix milliseconds of the cut-off and a zero byte: sorts before every key of that instant.
  Bytes cutoff = dt::ToIndex(now.AddDays(-kPingLifetimeDays));
  cutoff.back() = 0;
  std::vector<std::thread> tasks;
  for (auto& [peerId, net] : db::GetAllPeerNet()) {
    // Each thread gets its own copies of the peer id, net record and cutoff.
    tasks.emplace_back(PingPeer, peerId, net, cutoff);
  }
  for (auto& t : tasks) {
    if (wait) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void PeerPingAndReplay() { PeerPingAndReplayAt(dt::Now(), false); }

}  // namespace ferncask::core::task
