#include "core/conn/replay.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/store/store.h"

namespace ferncask::core::conn {
namespace {

namespace dt = core::datetime;

// A delivery is written to the peer's queue before it is sent, and sent from the queue, so a
// parcel survives a stop or crash of this node between hand-over and sending, and parcels to
// one peer always leave in the order they were handed over.
//
// One outbox per peer keeps one delivery run per peer at a time: parcels handed over while a
// run is under way are sent by that run (on the same connection when it is still open, or by
// one more pass), instead of each racing on a connection of its own.
struct Outbox {
  types::PeerNet peerNet;
  std::deque<types::Net_Parcel> unqueued;  // parcels the queue could not take (store failure)
  bool running = false;
  bool again = false;
};

// Delivery threads may still run while the process exits, so these are never destroyed.
std::mutex& outboxesMu = *new std::mutex;
std::map<Bytes, Outbox>& outboxes = *new std::map<Bytes, Outbox>;

// One lock per peer around sending its queue, so that two connections to the same peer (a
// delivery and the hourly ping) never send the same entries twice.
std::mutex& sendLocksMu = *new std::mutex;
std::map<Bytes, std::weak_ptr<std::mutex>>& sendLocks = *new std::map<Bytes, std::weak_ptr<std::mutex>>;

std::shared_ptr<std::mutex> SendLock(const Bytes& peerId) {
  std::lock_guard lock(sendLocksMu);
  auto& weak = sendLocks[peerId];
  auto strong = weak.lock();
  if (!strong) {
    strong = std::make_shared<std::mutex>();
    weak = strong;
  }
  for (auto it = sendLocks.begin(); it != sendLocks.end();) {
    it = it->second.expired() ? sendLocks.erase(it) : std::next(it);
  }
  return strong;
}

// The index key following `key` when read as one big-endian number.
Bytes NextKey(Bytes key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (++key[i] != 0) return key;
  }
  key.insert(key.begin(), 1);
  return key;
}

Result<kv::Bucket*> Replays(kv::Tx& tx, const Bytes& peerId) {
  return db::BucketPath(tx, {db::kPeersBucket, peerId, db::kReplaysBucket});
}

// Queues one parcel under the index key of now, or just past the newest entry when that sorts
// later (same millisecond, or a clock that went back), so that key order is queueing order.
Status EnqueueIn(kv::Tx& tx, const Bytes& peerId, const Bytes& encodedReplay) {
  auto bucket = Replays(tx, peerId);
  if (!bucket) return bucket.error();
  Bytes key = dt::ToIndex(dt::Now());
  if (auto last = (*bucket)->Cursor().Last()) {
    Bytes lastKey(last->key.begin(), last->key.end());
    if (!(lastKey < key)) key = NextKey(std::move(lastKey));
  }
  return (*bucket)->Put(key, encodedReplay);
}

Status Enqueue(const Bytes& peerId, const types::Net_Parcel& parcel) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("database not open");
  const Bytes replay = types::Encode(types::PeerReplay{.Parcel = types::Encode(parcel)});
  return store->Update([&](kv::Tx& tx) { return EnqueueIn(tx, peerId, replay); });
}

Status DeleteKeys(const Bytes& peerId, const std::vector<Bytes>& keys) {
  if (keys.empty()) return Ok();
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = Replays(tx, peerId);
    if (!bucket) return bucket.error();
    for (const Bytes& key : keys) {
      if (auto st = (*bucket)->Delete(key); !st) return st;
    }
    return Ok();
  });
}

// Delivery runs of one peer until nothing more was handed over.
void RunOutbox(Bytes peerId) {
  for (;;) {
    types::PeerNet peerNet;
    std::deque<types::Net_Parcel> unqueued;
    {
      std::lock_guard lock(outboxesMu);
      Outbox& box = outboxes[peerId];
      if (!box.again) {
        outboxes.erase(peerId);
        return;
      }
      box.again = false;
      peerNet = box.peerNet;
      unqueued.swap(box.unqueued);
    }
    // A failed dial leaves the queue for the next delivery or the hourly ping.
    auto conn = NewSender(peerId, peerNet);
    if (!conn) continue;
    if (SendReplays(*conn)) {
      for (const auto& p : unqueued) {
        if (!conn->Write(p.Ac, p.Pl, 0, p.Ack)) break;
      }
    }
    (void)conn->Close();
  }
}

}  // namespace

void ScheduleReplay(const Bytes& peerId, const types::Net_Parcel& parcel) {
  (void)Enqueue(peerId, parcel);
}

namespace {

// Starts (or extends) the delivery run of a peer whose parcel is queued, or that holds it in
// memory when the queue could not take it.
void Kick(const Bytes& peerId, const types::PeerNet& peerNet, Status queued, const types::Net_Parcel& parcel) {
  std::lock_guard lock(outboxesMu);
  Outbox& box = outboxes[peerId];
  if (!queued) {
    log::Debug("replay queue", {{"err", queued.error()}});
    box.unqueued.push_back(parcel);
  }
  box.peerNet = peerNet;
  box.again = true;
  if (box.running) return;
  box.running = true;
  std::thread(RunOutbox, peerId).detach();
}

}  // namespace

void DeliverWithReplay(const Bytes& peerId, const types::PeerNet& peerNet,
                       const types::Net_Parcel& parcel) {
  Kick(peerId, peerNet, Enqueue(peerId, parcel), parcel);
}

Status SendToRoomWithReplay(const Bytes& roomId, uint16_t action, const Bytes& payload) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("database not open");
  const Bytes self = store::PeerId();
  std::vector<std::pair<Bytes, types::PeerNet>> peers;
  Status st = store->View([&](kv::Tx& tx) -> Status {
    auto members = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMembersBucket});
    if (!members) return members.error();
    kv::Bucket* allPeers = tx.Bucket(db::kPeersBucket);
    return (*members)->ForEach([&](kv::Bytes id, std::optional<kv::Bytes>) -> Status {
      Bytes peerId(id.begin(), id.end());
      if (peerId == self || allPeers == nullptr) return Ok();
      kv::Bucket* peer = allPeers->Nested(id);
      if (peer == nullptr) return Ok();
      auto value = peer->Get(db::kPeerNetKey);
      types::PeerNet net;
      if (!value || !types::Decode(*value, net)) return Ok();
      peers.emplace_back(std::move(peerId), std::move(net));
      return Ok();
    });
  });
  if (!st) return st;
  if (peers.empty()) return Error("no peers found in given room");

  // One transaction queues the parcel for every member.
  types::Net_Parcel parcel{.Ac = action, .Pl = payload};
  const Bytes replay = types::Encode(types::PeerReplay{.Parcel = types::Encode(parcel)});
  Status queued = store->Update([&](kv::Tx& tx) -> Status {
    for (const auto& [peerId, net] : peers) {
      if (auto st = EnqueueIn(tx, peerId, replay); !st) return st;
    }
    return Ok();
  });
  for (const auto& [peerId, net] : peers) Kick(peerId, net, queued, parcel);
  return Ok();
}

Status SendReplays(Parconn& conn) {
  if (conn.PeerId.empty()) return Error("invalid peer id");
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("database not open");
  auto sendLock = SendLock(conn.PeerId);
  std::lock_guard sending(*sendLock);

  const dt::DateTime now = dt::Now();
  std::vector<std::pair<Bytes, Bytes>> kept;  // key, parcel bytes
  std::vector<Bytes> dropped;
  (void)store->View([&](kv::Tx& tx) -> Status {
    auto bucket = Replays(tx, conn.PeerId);
    if (!bucket) return bucket.error();
    return (*bucket)->ForEach([&](kv::Bytes k, std::optional<kv::Bytes> v) -> Status {
      Bytes key(k.begin(), k.end());
      types::PeerReplay replay;
      if (!v || !types::Decode(*v, replay) ||
          dt::FromUnixMsByte(k).AddDays(kReplayLifetimeDays).Before(now)) {
        dropped.push_back(std::move(key));
      } else {
        kept.emplace_back(std::move(key), std::move(replay.Parcel));
      }
      return Ok();
    });
  });
  (void)DeleteKeys(conn.PeerId, dropped);

  // Sent entries are deleted together once the run ends; after a crash in between, they are
  // sent once more, which the receiver refuses or applies again without harm.
  std::vector<Bytes> sent;
  Status result = Ok();
  for (const auto& [key, bytes] : kept) {
    types::Net_Parcel parcel;
    if (types::Decode(bytes, parcel)) {
      if (auto st = conn.Write(parcel.Ac, parcel.Pl, 0, parcel.Ack); !st) {
        result = st;
        break;
      }
    }
    sent.push_back(key);
  }
  (void)DeleteKeys(conn.PeerId, sent);
  return result;
}

}  // namespace ferncask::core::conn
