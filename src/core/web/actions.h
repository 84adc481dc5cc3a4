#pragma once
// The web actions: one handler per action code, called in order for each parcel of a session.

#include <cstdint>
#include <span>
#include <string>

#include "core/util/error.h"
#include "core/web/session.h"
#include "core/web/web.h"

namespace ferncask::core::web {

// Decodes one WebSocket message as a web parcel and runs its action. Messages that do not
// decode and unknown codes are ignored; a handler's error is logged as "action function".
void HandleMessage(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                   std::span<const uint8_t> message);

// The handler of one code; "false" when no handler exists for it (the parcel is ignored).
bool Dispatch(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
              const types::Web_Parcel& parcel, Status& result);

Status Fn_WebUp_ServerMeta(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_Ping(const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_AppSettings(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_Notepad(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                        std::span<const uint8_t> payload);

}  // namespace ferncask::core::web
