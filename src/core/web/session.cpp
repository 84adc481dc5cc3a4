/*
 * Implements the session registry and the parcel senders. Each outgoing record is wrapped in a web
 * parcel with its action code. The parcel bytes then go to one connection's Write, or to every
 * matching session while the registry's read lock is held. The room senders pick sessions by
 * comparing one followed-room field of each session with the decoded room id.
 */
#include "core/web/session.h"

#include "core/util/util.h"

namespace ferncask::core::web {

Bytes EncodeParcel(uint16_t actionCode, const Bytes& encodedRecord) {
  return types::Encode(types::Web_Parcel{.Ac = actionCode, .Pl = encodedRecord});
}

void Sessions::Add(const std::string& sessionId, ConnPtr conn) {
  Registry.SetL(sessionId, wsConn{.Conn = std::move(conn)});
}

void Sessions::Remove(const std::string& sessionId) { Registry.DeleteL(sessionId); }

size_t Sessions::Count() const {
  Registry.ReadLock();
  size_t n = Registry.Map.size();
  Registry.ReadUnlock();
  return n;
}

// The callback runs only when the id is present, and it runs while the write lock is still held.
bool Sessions::Update(const std::string& sessionId, const std::function<void(wsConn&)>& change) {
  Registry.WriteLock();
  auto it = Registry.Map.find(sessionId);
  bool found = it != Registry.Map.end();
  if (found) change(it->second);
  Registry.WriteUnlock();
  return found;
}

std::pair<wsConn, bool> Sessions::Get(const std::string& sessionId) const {
  return Registry.GetOkL(sessionId);
}

void Sessions::WriteToSessions(uint16_t actionCode, const Bytes& encodedRecord,
                               const std::function<bool(const wsConn&)>& pick,
                               const std::string& exceptSessionId) {
  // The parcel is encoded once, and every picked session queues the same immutable shared buffer.
  auto message = std::make_shared<const Bytes>(EncodeParcel(actionCode, encodedRecord));
  Registry.ReadLock();
  for (const auto& [id, session] : Registry.Map) {
    // An empty exceptSessionId excludes no session; otherwise only that one id is skipped.
    if (!exceptSessionId.empty() && id == exceptSessionId) continue;
    if (pick && !pick(session)) continue;
    // Sessions without a Conn are passed over silently.
    if (session.Conn) session.Conn->Write(message);
  }
  Registry.ReadUnlock();
}

Status SendBytesToOne(const ConnPtr& conn, uint16_t actionCode, const Bytes& encodedRecord) {
  if (!conn) return Error("nil arg");
  conn->Write(std::make_shared<const Bytes>(EncodeParcel(actionCode, encodedRecord)));
  return Ok();
}

namespace {

Status SendToRoomFollowers(Sessions& sessions, uint16_t actionCode, const Bytes& encoded,
                           const std::string& roomIdHex, Bytes wsConn::*field) {
  // A room id that is not valid hexadecimal stops the send before any session is looked at.
  Result<Bytes> roomId = util::HexDecode(roomIdHex);
  if (!roomId) return roomId.error();
  sessions.WriteToSessions(actionCode, encoded, [&](const wsConn& s) {
    const Bytes& followed = s.*field;
    // A session that follows no room has an empty field, which never matches, even when the
    // decoded room id is also empty.
    return !followed.empty() && followed == *roomId;
  });
  return Ok();
}

}  // namespace

Status SendRoomMessage(Sessions& sessions, const types::WebDown_RoomMessage& record) {
  return SendToRoomFollowers(sessions, 6, types::Encode(record), record.RoomId,
                             &wsConn::RoomChatSubscribe);
}

Status SendRoomFile(Sessions& sessions, const types::WebDown_RoomFile& record) {
  return SendToRoomFollowers(sessions, 10, types::Encode(record), record.RoomId,
                             &wsConn::RoomFileSubscribe);
}

}  // namespace ferncask::core::web
