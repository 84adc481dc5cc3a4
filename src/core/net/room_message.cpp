// A change of a room's messages, made by another member and sent to this node.

#include "core/datadir/datadir.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/net/net.h"
#include "core/util/reactions.h"
#include "core/util/util.h"
#include "core/web/rooms.h"
#include "types/validate.h"

namespace ferncask::core::net {
namespace {

namespace dt = core::datetime;

// Values of the record's Ac field. Ac 1 and 3 also mean adding and removing a reaction when React
// is set.
constexpr uint8_t kCreate = 1;
constexpr uint8_t kEdit = 2;
constexpr uint8_t kDelete = 3;
// 90 × 86400 seconds.
constexpr uint32_t kEmbeddedFileLifetime = 7776000;  // 90 days

// The room's messages bucket at rooms/roomId/messages. Fails as BucketPath does when a segment is
// missing.
Result<kv::Bucket*> Messages(kv::Tx& tx, const Bytes& roomId) {
  return db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
}

// The first steps of an edit, delete or reaction: both nodes hold the room, and the message
// is stored; gives the messages bucket and the decoded message.
Status StoredMessage(kv::Tx& tx, const Bytes& peerId, const Bytes& roomId, const Bytes& id,
                     kv::Bucket*& messages, types::RoomMessage& message) {
  if (auto st = db::CheckUsAndPeerInRoom(tx, peerId, roomId); !st) return st;
  auto bucket = Messages(tx, roomId);
  if (!bucket) return bucket.error();
  messages = *bucket;
  auto value = messages->Get(id);
  // An edit, delete or reaction on an unknown id fails its transaction, and so the whole call.
  if (!value) return Error("message doesn't exist");
  auto rest = types::Decode(*value, message);
  if (!rest) return rest.error();
  return Ok();
}

// Pushes to the sessions after the commit. Done on the connection's reading thread rather than
// a task of its own: it only queues writes, and so the sessions see a peer's changes in the
// order the peer sent them (a replayed queue shows oldest first).
void Push(web::Sessions* sessions, const types::WebDown_RoomMessage& down,
          const std::optional<types::WebDown_RoomFile>& file = std::nullopt,
          const Bytes* unreadRoom = nullptr) {
  // With no sessions the database change still stands; only the push to the web is skipped.
  if (sessions == nullptr) return;
  (void)web::SendRoomMessage(*sessions, down);
  if (file) (void)web::SendRoomFile(*sessions, *file);
  if (unreadRoom == nullptr) return;
  // Someone looking at the room's chat has seen the message: the count starts over.
  bool seen = false;
  sessions->Registry.ReadLock();
  for (const auto& [id, session] : sessions->Registry.Map) {
    if (session.RoomChatVisible && session.RoomChatSubscribe == *unreadRoom) seen = true;
  }
  sessions->Registry.ReadUnlock();
  web::DoRoomUnread(*sessions, *unreadRoom, !seen);
}

}  // namespace

// Decodes and validates the record, then tests four branches in turn, not as alternatives. Each
// branch runs its own update transaction and pushes only after that commits. The first error
// returns at once, so later branches do not run.
Status Fn_Net_RoomMessage(const Bytes& peerId, std::span<const uint8_t> payload,
                          web::Sessions* sessions) {
  types::Net_RoomMessage record;
  if (auto rest = types::Decode(payload, record); !rest) return rest.error();
  if (auto st = types::Validate(record); !st) return st;

  kv::Db* store = db::Store();
  // Every branch needs the store, so a closed database refuses the record before any branch is
  // tried.
  if (store == nullptr) return Error("database not open");
  const Bytes& roomId = record.RoomId;
  const Bytes& id = record.Id;
  // Rooms are named to the web by their hex id.
  const std::string roomHex = util::HexEncode(roomId);

  // A create needs text, or both a file name and file data. For example, Ac 1 with empty text,
  // name "a.txt" and no data is not a create, and nothing happens unless React is set.
  const bool create = record.Ac == kCreate &&
                      (!record.Text.empty() || (!record.FileName.empty() && !record.FileData.empty()));
  if (create) {
    types::WebDown_RoomMessage down{.RoomId = roomHex};
    std::optional<types::WebDown_RoomFile> fileDown;
    Bytes fileId;
    Status st = store->Update([&](kv::Tx& tx) -> Status {
      if (auto st = db::CheckUsAndPeerInRoom(tx, peerId, roomId); !st) return st;
      auto messages = Messages(tx, roomId);
      if (!messages) return messages.error();
      // A second create with an id already stored is refused rather than overwriting the stored
      // message.
      if ((*messages)->Get(id)) return Error("message already exists");

      types::RoomMessage message{.PeerId = peerId, .Text = record.Text, .ReplyId = record.ReplyId};
      std::optional<types::RoomFile> file;
      if (!record.FileData.empty()) {
        // The file id is the hash of the data, so identical data gives the same id and the same
        // key in the files bucket.
        message.FileId = fileId = util::HashBytes(record.FileData);
        // An error forming the downloads path aborts the transaction before anything is stored.
        if (auto path = datadir::Path({"downloads", util::HexEncode(message.FileId)}); !path) return path.error();
      }
      if (auto st = (*messages)->Put(id, types::Encode(message)); !st) return st;
      if (!message.FileId.empty()) {
        auto files = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kFilesBucket});
        if (!files) return files.error();
        file = types::RoomFile{.PeerId = peerId,
                               .Name = record.FileName,
                               .Size = record.FileData.size(),
                               .Created = dt::ToUnix(dt::FromUnixMsByte(id)),
                               .Lifetime = kEmbeddedFileLifetime,
                               .Done = true,
                               .MsgId = id};
        if (auto st = (*files)->Put(message.FileId, types::Encode(*file)); !st) return st;
        fileDown = types::WebDown_RoomFile{.RoomId = roomHex};
        web::FormatRoomFile(*fileDown, message.FileId, *file);
      }
      web::FormatRoomMessage(tx, down, roomId, id, message, file ? &*file : nullptr);
      return Ok();
    });
    // A refused create pushes nothing to the sessions.
    if (!st) return st;
    // Written once the message is stored, so a refused message leaves no file behind.
    if (!fileId.empty()) {
      // If this write fails, the committed message stays stored, but the call returns the error
      // and nothing is pushed.
      if (auto st = web::WriteEmbeddedFile(fileId, id, std::move(record.FileData)); !st) return st;
    }
    // Only a create passes the room to Push, so only new messages touch the unread count.
    Push(sessions, down, fileDown, &roomId);
  }

  if (record.Ac == kEdit && !record.Text.empty()) {
    types::WebDown_RoomMessage down{.RoomId = roomHex};
    Status st = store->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* messages = nullptr;
      types::RoomMessage message;
      if (auto st = StoredMessage(tx, peerId, roomId, id, messages, message); !st) return st;
      // The author is read from the stored message, so a peer can edit only messages stored as its
      // own.
      if (message.PeerId != peerId) return Error("peer is not message author");
      message.Text = record.Text;
      // The edit time comes from this node's clock, not from the sender.
      message.Updated = dt::ToUnix(dt::Now());
      if (auto st = messages->Put(id, types::Encode(message)); !st) return st;
      web::FormatRoomMessage(tx, down, roomId, id, message, nullptr);
      return Ok();
    });
    if (!st) return st;
    Push(sessions, down);
  }

  // A delete record carrying a reaction goes to the reaction branch below instead.
  if (record.Ac == kDelete && record.Text.empty() && record.React.empty()) {
    Status st = store->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* messages = nullptr;
      types::RoomMessage message;
      if (auto st = StoredMessage(tx, peerId, roomId, id, messages, message); !st) return st;
      if (message.PeerId != peerId) return Error("peer is not message author");
      // Removes only the message entry; the files bucket is not touched here.
      return messages->Delete(id);
    });
    if (!st) return st;
    // The web is told only the hex id of the removed message.
    Push(sessions, types::WebDown_RoomMessage{.RoomId = roomHex, .Delete = util::HexEncode(id)});
  }

  // There is no author check in this branch, so any member in the room can add or remove a
  // reaction on any stored message.
  if ((record.Ac == kCreate || record.Ac == kDelete) && !record.React.empty()) {
    types::WebDown_RoomMessage down{.RoomId = roomHex};
    Status st = store->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* messages = nullptr;
      types::RoomMessage message;
      if (auto st = StoredMessage(tx, peerId, roomId, id, messages, message); !st) return st;
      if (record.Ac == kCreate) {
        util::ReactionCreate(peerId, record.React, message.Reacts);
      } else {
        util::ReactionDelete(peerId, record.React, message.Reacts);
      }
      if (auto st = messages->Put(id, types::Encode(message)); !st) return st;
      web::FormatRoomMessage(tx, down, roomId, id, message, nullptr);
      return Ok();
    });
    if (!st) return st;
    Push(sessions, down);
  }
  return Ok();
}

}  // namespace ferncask::core::net
