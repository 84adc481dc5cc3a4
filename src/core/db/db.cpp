/*
 * Keeps one process-wide open store and lays out its fixed buckets. InitDb opens the `database`
 * file of the data directory at most once, publishes the raw pointer in `store` while `stores`
 * keeps ownership, then makes sure the fixed buckets exist through CreateNestedBuckets. Readers
 * load `store` without the lock and get an empty result or an error once CloseDb has cleared it.
 * CreateRoom and the bucket helpers work inside a transaction the caller already holds.
 */
#include "core/db/db.h"

#include <atomic>
#include <mutex>

#include "core/datadir/datadir.h"
#include "core/util/util.h"

namespace ferncask::core::db {
namespace {

// The open store. A closed store is kept (closed) for the life of the process: threads that
// still hold its pointer then get "database not open" instead of touching freed memory.
std::atomic<kv::Db*> store{nullptr};
// Serialises InitDb and CloseDb, so two concurrent InitDb calls cannot both open the file.
std::mutex storesMu;
// Owns every store opened in this process. `store` points at an object held here; moving the
// unique_ptr into the vector does not move that object.
std::vector<std::unique_ptr<kv::Db>> stores;

// Creates the nested buckets `names` inside every nested bucket of `parent`. The names are
// collected first: buckets are not created while a walk over the same bucket runs.
void CreateInEach(kv::Bucket* parent, std::initializer_list<Name> names) {
  // A top-level bucket that does not exist yet has no children to fill.
  if (parent == nullptr) return;
  std::vector<Bytes> ids;
  auto walk = parent->ForEachBucket([&](kv::Bytes name, kv::Bucket&) -> Status {
    ids.emplace_back(name.begin(), name.end());
    return Ok();
  });
  (void)walk;  // a failed walk ends it; what was collected is still completed
  for (const Bytes& id : ids) {
    kv::Bucket* child = parent->Nested(kv::Bytes(id));
    // A child that cannot be reached or a bucket that cannot be created ends the whole pass;
    // callers treat this as best effort.
    if (child == nullptr) return;
    for (Name n : names) {
      if (!child->CreateBucketIfNotExists(n).ok()) return;
    }
  }
}

// Reads the record at `key` in each peer's bucket. Peers without the record, or with a record that
// does not decode, are skipped. The status of View is discarded, so a store error only shortens
// the list.
template <class T>
std::vector<KeyVal<T>> GetAllPeerRecords(Name key) {
  std::vector<KeyVal<T>> out;
  kv::Db* db = store.load();
  if (db == nullptr) return out;
  (void)db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* peers = tx.Bucket(kPeersBucket);
    if (peers == nullptr) return Ok();
    return peers->ForEachBucket([&](kv::Bytes id, kv::Bucket& peer) -> Status {
      auto value = peer.Get(key);
      if (!value) return Ok();
      T record;
      if (!types::Decode(*value, record).ok()) return Ok();
      out.push_back({Bytes(id.begin(), id.end()), std::move(record)});
      return Ok();
    });
  });
  return out;
}

}  // namespace

Status InitDb() {
  std::lock_guard lock(storesMu);
  // With a store already open, a second call does not reopen it and only reruns bucket creation.
  if (store == nullptr) {
    auto path = datadir::Path({"database"});
    if (!path) return path.error();
    auto opened = kv::Db::Open(*path);
    if (!opened) return opened.error();
    store = opened->get();
    stores.push_back(std::move(*opened));
  }
  (void)store.load()->Update([](kv::Tx& tx) { return CreateNestedBuckets(tx); });
  return Ok();
}

void CloseDb() {
  std::lock_guard lock(storesMu);
  // Readers that load the pointer after this see nullptr. The object stays in `stores` and is only
  // closed.
  kv::Db* open = store.exchange(nullptr);
  if (open != nullptr) (void)open->Close();
}

kv::Db* Store() { return store.load(); }

Status CreateNestedBuckets(kv::Tx& tx) {
  // Bucket creation needs a writable transaction.
  if (!tx.writable()) return Error("transaction not writable");
  for (Name name : {Name(kServerBucket), Name(kKeyPairsBucket), Name(kCandidatesBucket),
                    Name(kDevicesBucket), Name(kPeersBucket), Name(kRoomsBucket)}) {
    (void)tx.CreateBucketIfNotExists(name);
  }
  // Each peer bucket gets its replays and pings buckets.
  CreateInEach(tx.Bucket(kPeersBucket), {kReplaysBucket, kPingsBucket});
  // Each room bucket gets its members, messages and files buckets.
  CreateInEach(tx.Bucket(kRoomsBucket), {kMembersBucket, kMessagesBucket, kFilesBucket});
  return Ok();
}

Result<kv::Bucket*> BucketPath(kv::Tx& tx, std::initializer_list<Name> segments) {
  if (segments.size() == 0) return Error("no given bucket path segments");
  kv::Bucket* bucket = nullptr;
  for (Name segment : segments) {
    // The first segment is looked up at the root, and each later one inside the previous bucket.
    // For example, {kRoomsBucket, roomId, kMembersBucket} goes rooms, then the room, then its
    // members.
    bucket = bucket == nullptr ? tx.Bucket(segment) : bucket->Nested(segment);
    if (bucket == nullptr) return Error("bucket path reached nil segment");
  }
  return bucket;
}

Status CheckUsAndPeerInRoom(kv::Tx& tx, Name peerId, Name roomId) {
  auto members = BucketPath(tx, {kRoomsBucket, roomId, kMembersBucket});
  // A missing members bucket is reported as this node not holding the room.
  if (!members) return Error("we are not participating in given room");
  // Only the presence of the member key is checked; its value is not read.
  if (!(*members)->Get(peerId)) return Error("peer is not participating in given room");
  return Ok();
}

std::vector<KeyVal<types::PeerMeta>> GetAllPeerMeta() {
  return GetAllPeerRecords<types::PeerMeta>(kPeerMetaKey);
}

std::vector<KeyVal<types::PeerNet>> GetAllPeerNet() {
  return GetAllPeerRecords<types::PeerNet>(kPeerNetKey);
}

CreatedRoom CreateRoom(kv::Tx& tx, const types::RoomMeta& meta, const std::vector<Bytes>& members) {
  if (members.empty()) return {{}, Error("nil arg")};
  // util::RoomId derives the id from the members and also returns them sorted; members are written
  // in that sorted order.
  auto [roomId, sorted] = util::RoomId(members);
  kv::Bucket* rooms = tx.Bucket(kRoomsBucket);
  if (rooms == nullptr) return {roomId, Error("bucket path reached nil segment")};
  auto room = rooms->CreateBucketIfNotExists(kv::Bytes(roomId));
  if (!room) return {roomId, room.error()};
  // CreateNestedBuckets walks every room, so the new room gets its members, messages and files
  // buckets here.
  if (auto st = CreateNestedBuckets(tx); !st) return {roomId, st};

  room = BucketPath(tx, {kRoomsBucket, roomId});
  if (!room) return {roomId, room.error()};
  // An existing room's meta record is overwritten.
  if (auto st = (*room)->Put(kRoomMetaKey, types::Encode(meta)); !st) return {roomId, st};
  kv::Bucket* memberBucket = (*room)->Nested(kMembersBucket);
  if (memberBucket == nullptr) return {roomId, Error("bucket path reached nil segment")};
  // Members are only put, never deleted, so entries of an existing room that are not in `members`
  // stay.
  for (const Bytes& member : sorted) {
    if (auto st = memberBucket->Put(member, kMemberValue); !st) return {roomId, st};
  }
  return {roomId, Ok()};
}

}  // namespace ferncask::core::db
