/*
 * Turns one binary web message into an action. HandleMessage decodes it as a Web_Parcel, and
 * Dispatch picks the action function by the parcel's Ac code and hands it the payload bytes. A
 * failing action is only logged. Messages that do not decode, and codes with no case, are dropped
 * with no answer and no log entry.
 */
#include "core/web/actions.h"

#include "core/web/contacts.h"
#include "core/web/rooms.h"

namespace ferncask::core::web {

// Returns whether a handler ran for parcel.Ac, and only then is `result` set. For example, code 12
// runs Fn_WebUp_Ping with the connection and payload, while code 8 returns false and leaves
// `result` untouched.
bool Dispatch(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
              const types::Web_Parcel& parcel, Status& result) {
  std::span<const uint8_t> pl = parcel.Pl;
  switch (parcel.Ac) {
    case 2:
      result = Fn_WebUp_Peer(web, conn, pl);
      return true;
    case 3:
      result = Fn_WebUp_Candidate(web, conn, pl);
      return true;
    case 4:
      result = Fn_WebUp_ContactCode(web, conn, pl);
      return true;
    case 5:
      result = Fn_WebUp_Room(web, conn, pl);
      return true;
    case 6:
      result = Fn_WebUp_RoomMessage(web, conn, sessionId, pl);
      return true;
    case 7:
      // The unread action takes no payload, only the connection.
      result = Fn_WebUp_RoomUnread(web, conn);
      return true;
    case 9:
      result = Fn_WebUp_ServerMeta(web, conn, pl);
      return true;
    case 12:
      result = Fn_WebUp_Ping(conn, pl);
      return true;
    case 13:
      result = Fn_WebUp_AppSettings(web, conn, pl);
      return true;
    case 21:
      result = Fn_WebUp_Notepad(web, conn, sessionId, pl);
      return true;
    // Codes 2-7, 10, 11, 14, 15 and 17-19 get their handlers with the store and the peer
    // network; until then they are ignored like unknown codes.
    default:
      return false;
  }
}

void HandleMessage(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                   std::span<const uint8_t> message) {
  types::Web_Parcel parcel;
  if (!types::Decode(message, parcel)) return;
  Status result;
  // Unhandled codes return here, so `result` is read only after a handler set it.
  if (!Dispatch(web, conn, sessionId, parcel, result)) return;
  if (!result) web.log.Error("action function", {{"err", result.error()}});
}

}  // namespace ferncask::core::web
