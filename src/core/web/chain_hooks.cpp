// The web layer's side of the hooks through which the handshake and the address tracking
// reach the web sessions.

#include "core/log/log.h"
#include "core/web/contacts.h"
#include "core/web/rooms.h"
#include "core/web/web.h"

namespace ferncask::core::web {

chain::Hooks ChainHooks() {
  chain::Hooks hooks;
  hooks.restartServer = [] {
    if (Status st = RestartServer(); !st) log::Error("restart HTTPS server", {{"for", "web"}, {"err", st.error()}});
  };
  hooks.sendParcelToAll = [](uint16_t actionCode, std::vector<uint8_t> encodedRecord) -> Status {
    Sessions* sessions = ProcessSessions();
    if (sessions == nullptr) return Error("web server not started");
    sessions->WriteToSessions(actionCode, encodedRecord);
    return Ok();
  };
  hooks.formatPeer = FormatPeer;
  hooks.formatRoom = FormatRoom;
  return hooks;
}

}  // namespace ferncask::core::web
