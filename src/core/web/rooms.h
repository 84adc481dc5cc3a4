#pragma once
// Rooms, their unread counts and their messages as the web app sees them: the room actions
// (codes 5, 6, 7), the formatters shared with the peer side, and the unread counter.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/util/bytes.h"
#include "core/util/error.h"
#include "core/web/session.h"
#include "core/web/web.h"
#include "types/stored.h"
#include "types/web_room.h"
#include "types/web_room_file.h"
#include "types/web_room_message.h"

namespace ferncask::kv {
class Tx;
}

namespace ferncask::core::web {

Status Fn_WebUp_Room(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_RoomUnread(WebContext& web, const ConnPtr& conn);
Status Fn_WebUp_RoomMessage(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                            std::span<const uint8_t> payload);

// Adds one room's entry to `down`; without `meta` it reads the stored one. Adds nothing when
// the room, its meta or its members cannot be read.
void FormatRoom(kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                const types::RoomMeta* meta);
// Adds one room's unread entry to `down`; fails when its messages bucket cannot be reached.
Status FormatRoomUnread(kv::Tx& tx, types::WebDown_RoomUnread& down, const Bytes& roomId,
                        const types::RoomMeta& meta);
// Raises (`increment`) or clears a room's unread count and tells every session and, for rooms
// with notifications on, the devices. Failures change nothing and are not reported.
void DoRoomUnread(Sessions& sessions, const Bytes& roomId, bool increment);

// The notification sender of the devices: told the room and its updated meta whenever the
// unread count of a room with notifications on changes. It runs on the caller's thread, so it
// must not block (it starts its own task per device). Unset, rooms notify nobody.
using RoomNotifier =
    std::function<void(Sessions& sessions, const Bytes& roomId, const types::RoomMeta& meta)>;
void SetRoomNotifier(RoomNotifier notifier);
// Runs the notifier that is set, if any.
void NotifyRoom(Sessions& sessions, const Bytes& roomId, const types::RoomMeta& meta);

// Adds one message's entry to `down`. `file` is the message's room file record when the caller
// holds it; otherwise it is read from the room when the message has a file.
void FormatRoomMessage(kv::Tx& tx, types::WebDown_RoomMessage& down, const Bytes& roomId,
                       const Bytes& messageId, const types::RoomMessage& message,
                       const types::RoomFile* file);
// Adds one file's entry to `down`.
void FormatRoomFile(types::WebDown_RoomFile& down, const Bytes& fileHash, const types::RoomFile& file);

// Starts writing an embedded file to the downloads folder under its hexadecimal id: into a
// temporary file named after the message, renamed into place when complete. Fails only when
// the path cannot be formed; a failed write is logged.
Status WriteEmbeddedFile(const Bytes& fileId, const Bytes& messageId, Bytes data);

// Waits until the background tasks of the room message action (embedded file writes, hand-offs
// to the room delivery) have ended, for an orderly close of the store.
void WaitForRoomTasks();

}  // namespace ferncask::core::web
