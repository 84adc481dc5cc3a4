#pragma once
// Web sessions: one per open WebSocket of the web app. The registry maps session ids to
// `wsConn`; the senders write web parcels to one session, to all, or to the followers of a room.
// Free of any network library: the WebSocket behind a session is reached through `Conn`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/map_mutex.h"
#include "types/record.h"
#include "types/web_parcel.h"
#include "types/web_room_file.h"
#include "types/web_room_message.h"

namespace ferncask::core::web {

using types::Bytes;

// The write side of one WebSocket. Write queues one binary message and returns at once; a
// failed write is dropped (the session ends when its reader or keep-alive fails).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Write(std::shared_ptr<const Bytes> message) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// One web session. Fields other than Conn are changed only through `Sessions::Update` (under
// the registry's write lock) and read by senders under its read lock.
struct wsConn {
  ConnPtr Conn;
  Bytes DeviceId;
  Bytes RoomChatSubscribe;
  bool RoomChatVisible = false;
  Bytes RoomFileSubscribe;
  bool NotepadSubscribe = false;
};

// The encoded web parcel that carries `record` under `actionCode`.
Bytes EncodeParcel(uint16_t actionCode, const Bytes& encodedRecord);

class Sessions {
 public:
  // The registry itself; take its locks to walk it (senders below do).
  util::mapMutex<std::string, wsConn> Registry;

  void Add(const std::string& sessionId, ConnPtr conn);
  void Remove(const std::string& sessionId);
  size_t Count() const;

  // Changes the fields of one session under the write lock; false when it is gone.
  bool Update(const std::string& sessionId, const std::function<void(wsConn&)>& change);
  // A copy of one session's fields, taken under the read lock.
  std::pair<wsConn, bool> Get(const std::string& sessionId) const;

  // Writes the parcel to every session for which `pick` is true (all when `pick` is empty),
  // except `exceptSessionId`. Holds the read lock only while queueing the writes.
  void WriteToSessions(uint16_t actionCode, const Bytes& encodedRecord,
                       const std::function<bool(const wsConn&)>& pick = {},
                       const std::string& exceptSessionId = {});
};

// Sends one parcel to one connection ("nil arg" when `conn` is missing).
Status SendBytesToOne(const ConnPtr& conn, uint16_t actionCode, const Bytes& encodedRecord);

template <types::Record R>
Status SendParcelToOne(const ConnPtr& conn, uint16_t actionCode, const R& record) {
  if (!conn) return Error("nil arg");
  return SendBytesToOne(conn, actionCode, types::Encode(record));
}

template <types::Record R>
Status SendParcelToAll(Sessions& sessions, uint16_t actionCode, const R& record) {
  sessions.WriteToSessions(actionCode, types::Encode(record));
  return Ok();
}

// To every session that follows the record's room (RoomChatSubscribe); the room id is the
// record's hexadecimal RoomId, and its decoding error is returned.
Status SendRoomMessage(Sessions& sessions, const types::WebDown_RoomMessage& record);
// Likewise for room files (code 10, RoomFileSubscribe).
Status SendRoomFile(Sessions& sessions, const types::WebDown_RoomFile& record);

}  // namespace ferncask::core::web
