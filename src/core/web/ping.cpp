/*
 * Answers the ping action by sending the request's text back as code 12 to the asking connection
 * only.
 */
#include "core/web/actions.h"
#include "types/web_server.h"

namespace ferncask::core::web {

Status Fn_WebUp_Ping(const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_Ping up;
  if (auto r = types::Decode(payload, up); !r) return r.error();
  return SendParcelToOne(conn, 12, types::WebDown_Ping{.Text = up.Text});
}

}  // namespace ferncask::core::web
