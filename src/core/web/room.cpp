/*
 * Carries out the room action (code 5). Fn_WebUp_Room decodes the request and creates, renames,
 * deletes or lists rooms. Changes run in one store update and are then sent to every web session.
 * A list goes to the asking connection only, unless the client's hash matches. FormatRoom turns a
 * room bucket into a hex-keyed entry with name, notification setting and member peer ids, reading
 * the room's meta from the store when none is passed.
 */
#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/rooms.h"

namespace ferncask::core::web {
namespace {

// Longest room name the web app may create a room with.
constexpr size_t kMaxRoomNameLength = 128;

Status CreateRoom(WebContext& web, const types::WebUp_Room__Create& create) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::WebDown_Room down;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    // This node is always the first member, and the request lists only the others. A bad hex id
    // ends the transaction with an error before anything is written.
    std::vector<Bytes> members{store::PeerId()};
    for (const std::string& hex : create.PeerIds) {
      Result<Bytes> id = util::HexDecode(hex);
      if (!id) return id.error();
      members.push_back(std::move(*id));
    }
    // An existing room with the same members is renamed and its unread count reset.
    types::RoomMeta meta{.Name = create.Name, .Notification = create.Notification, .UnreadCount = 0};
    // The room id comes back from db::CreateRoom and keys the formatted entry.
    db::CreatedRoom room = db::CreateRoom(tx, meta, members);
    if (!room.status) return room.status;
    FormatRoom(tx, down, room.roomId, &meta);
    return Ok();
  });
  if (!st) return st;
  // Sessions are told only after the update returned success.
  return SendParcelToAll(web.sessions, 5, down);
}

Status UpdateRoom(WebContext& web, const types::WebUp_Room__Update& update) {
  Result<Bytes> roomId = util::HexDecode(update.RoomId);
  if (!roomId) return roomId.error();
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::WebDown_Room down;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto room = db::BucketPath(tx, {db::kRoomsBucket, *roomId});
    if (!room) return room.error();
    auto value = (*room)->Get(db::kRoomMetaKey);
    // A room without meta is left unchanged, and a record with no entries is still sent to all
    // sessions.
    if (!value) return Ok();
    types::RoomMeta meta;
    if (auto r = types::Decode(*value, meta); !r) return r.error();
    meta.Name = update.Name;
    // Name and notification are both replaced from the request, with no partial update.
    meta.Notification = update.Notification;
    if (auto put = (*room)->Put(db::kRoomMetaKey, types::Encode(meta)); !put) return put;
    FormatRoom(tx, down, *roomId, &meta);
    return Ok();
  });
  if (!st) return st;
  return SendParcelToAll(web.sessions, 5, down);
}

Status ListRooms(const ConnPtr& conn, const types::CacheHash& known) {
  types::WebDown_Room down;
  if (kv::Db* store = db::Store(); store != nullptr) {
    // What could be read is answered; a failing walk only shortens the list.
    (void)store->View([&](kv::Tx& tx) -> Status {
      // With no rooms bucket the list is empty, yet it is still hashed and sent.
      kv::Bucket* rooms = tx.Bucket(db::kRoomsBucket);
      if (rooms == nullptr) return Ok();
      // Rooms whose meta is missing or does not decode are skipped rather than failing the walk.
      return rooms->ForEachBucket([&](kv::Bytes name, kv::Bucket& room) -> Status {
        auto value = room.Get(db::kRoomMetaKey);
        if (!value) return Ok();
        types::RoomMeta meta;
        if (!types::Decode(*value, meta)) return Ok();
        FormatRoom(tx, down, Bytes(name.begin(), name.end()), &meta);
        return Ok();
      });
    });
  }
  // Equal hashes mean the client already holds this list, so nothing is sent.
  down.H = hashany::Hash(down.Data);
  if (!known.empty() && known == down.H) return Ok();
  return SendParcelToOne(conn, 5, down);
}

Status DeleteRoom(WebContext& web, const std::string& roomIdHex) {
  Result<Bytes> roomId = util::HexDecode(roomIdHex);
  if (!roomId) return roomId.error();
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* rooms = tx.Bucket(db::kRoomsBucket);
    // Unlike a list, a delete without the rooms bucket is an error and nothing is sent.
    if (rooms == nullptr) return Error("bucket path reached nil segment");
    return rooms->DeleteBucket(kv::Bytes(*roomId));
  });
  if (!st) return st;
  // Delete carries the hex id as the client sent it.
  types::WebDown_Room down{.Delete = roomIdHex};
  return SendParcelToAll(web.sessions, 5, down);
}

}  // namespace

Status Fn_WebUp_Room(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_Room up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  // A create with a name that is too long is not carried out; the next branch that applies runs.
  if (!up.Create.PeerIds.empty() && up.Create.Name.size() <= kMaxRoomNameLength) {
    return CreateRoom(web, up.Create);
  }
  if (!up.Update.RoomId.empty()) return UpdateRoom(web, up.Update);
  // Delete is reached only when no create or update applies. A request with an empty Delete and no
  // other field set is a list.
  if (up.Delete.empty()) return ListRooms(conn, up.H);
  return DeleteRoom(web, up.Delete);
}

void FormatRoom(kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                const types::RoomMeta* meta) {
  // An empty id or a room absent from the store adds nothing to down.
  if (roomId.empty()) return;
  auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
  if (!room) return;

  types::RoomMeta stored;
  if (meta == nullptr) {
    auto value = (*room)->Get(db::kRoomMetaKey);
    if (!value || !types::Decode(*value, stored)) return;
    // stored lives until the function returns, so meta stays valid through the member walk.
    meta = &stored;
  }

  kv::Bucket* members = (*room)->Nested(db::kMembersBucket);
  // A room without a members bucket, or whose member walk fails, adds nothing to down.
  if (members == nullptr) return;
  types::WebDown_Room__Data entry{.Name = meta->Name, .Notification = meta->Notification};
  // Keys come in ascending byte order, which is the order the web app expects.
  auto walk = members->ForEach([&](kv::Bytes key, std::optional<kv::Bytes>) -> Status {
    entry.PeerIds.push_back(util::HexEncode(key));
    return Ok();
  });
  if (!walk) return;
  // Replaces any earlier entry for the same room in down.
  down.Data[util::HexEncode(roomId)] = std::move(entry);
}

}  // namespace ferncask::core::web
