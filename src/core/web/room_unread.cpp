#include <mutex>

#include "core/db/db.h"
#include "core/util/util.h"
#include "core/web/rooms.h"

namespace ferncask::core::web {
namespace {

std::mutex g_notifierMu;
RoomNotifier g_notifier;  // empty: the node has no devices to notify yet

}  // namespace

void SetRoomNotifier(RoomNotifier notifier) {
  std::lock_guard lock(g_notifierMu);
  g_notifier = std::move(notifier);
}

// Devices and their notifications do not exist in this node yet, so until their sender is set
// this does nothing.
void NotifyRoom(Sessions& sessions, const Bytes& roomId, const types::RoomMeta& meta) {
  RoomNotifier notifier;
  {
    std::lock_guard lock(g_notifierMu);
    notifier = g_notifier;
  }
  if (notifier) notifier(sessions, roomId, meta);
}

Status Fn_WebUp_RoomUnread(WebContext& /*web*/, const ConnPtr& conn) {
  types::WebDown_RoomUnread down;
  if (kv::Db* store = db::Store(); store != nullptr) {
    // Answers with whatever could be read.
    (void)store->View([&](kv::Tx& tx) -> Status {
      kv::Bucket* rooms = tx.Bucket(db::kRoomsBucket);
      if (rooms == nullptr) return Ok();
      return rooms->ForEachBucket([&](kv::Bytes name, kv::Bucket& room) -> Status {
        auto value = room.Get(db::kRoomMetaKey);
        if (!value) return Ok();
        types::RoomMeta meta;
        if (!types::Decode(*value, meta)) return Ok();
        return FormatRoomUnread(tx, down, Bytes(name.begin(), name.end()), meta);
      });
    });
  }
  return SendParcelToOne(conn, 7, down);
}

Status FormatRoomUnread(kv::Tx& tx, types::WebDown_RoomUnread& down, const Bytes& roomId,
                        const types::RoomMeta& meta) {
  auto messages = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
  if (!messages) return messages.error();

  types::WebDown_RoomUnread__Data entry{.Count = meta.UnreadCount};
  kv::Cursor cursor = (*messages)->Cursor();
  std::optional<kv::Entry> at = cursor.Last();
  if (at) entry.Recent = util::HexEncode(at->key);
  // The oldest unread message is the Count-th counted from the newest (the newest is the first).
  if (entry.Count > 0) {
    for (uint32_t i = 1; at && i < entry.Count; i++) at = cursor.Prev();
    if (at) entry.Id = util::HexEncode(at->key);
  }
  down.Data[util::HexEncode(roomId)] = std::move(entry);
  return Ok();
}

void DoRoomUnread(Sessions& sessions, const Bytes& roomId, bool increment) {
  kv::Db* store = db::Store();
  if (store == nullptr) return;
  if (!increment) {
    // Clearing a count that is already 0 changes nothing: look first, so that the common case
    // (a message arriving in a room on screen) costs no commit.
    bool zero = false;
    (void)store->View([&](kv::Tx& tx) -> Status {
      auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
      if (!room) return room.error();
      types::RoomMeta stored;
      auto value = (*room)->Get(db::kRoomMetaKey);
      zero = !value || (types::Decode(*value, stored) && stored.UnreadCount == 0);
      return Ok();
    });
    if (zero) return;
  }
  bool announce = false;
  types::RoomMeta meta;
  types::WebDown_RoomUnread down;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
    if (!room) return room.error();
    meta = {};
    if (auto value = (*room)->Get(db::kRoomMetaKey)) {
      if (auto r = types::Decode(*value, meta); !r) return r.error();
    }
    if (increment) {
      meta.UnreadCount++;
    } else if (meta.UnreadCount != 0) {
      meta.UnreadCount = 0;
    } else {
      return Ok();  // already read: nothing to store or tell
    }
    announce = true;
    if (auto put = (*room)->Put(db::kRoomMetaKey, types::Encode(meta)); !put) return put;
    return FormatRoomUnread(tx, down, roomId, meta);
  });
  // A failure leaves the count as it was; there is no one to report it to.
  if (!st || !announce) return;

  // Sending only queues the writes, so it needs no task of its own.
  (void)SendParcelToAll(sessions, 7, down);
  if (meta.Notification <= 1) NotifyRoom(sessions, roomId, meta);
}

}  // namespace ferncask::core::web
