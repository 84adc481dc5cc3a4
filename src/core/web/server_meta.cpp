/*
 * Answers a web client's server-meta request: it gathers this node's current port, addresses,
 * version, peer id and push key, hashes them, and sends the record only when the client's hash
 * differs from it.
 */
#include "core/cli/cli.h"
#include "core/config/config.h"
#include "core/hashany/hashany.h"
#include "core/web/actions.h"
#include "types/web_server.h"

namespace ferncask::core::web {

Status Fn_WebUp_ServerMeta(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_ServerMeta up;
  // A payload that fails to decode ends the action with the decoder's error, and nothing is sent.
  if (auto r = types::Decode(payload, up); !r) return r.error();

  // Addresses and port change while the node runs: take them as they are now.
  config::Config active = config::Active().Get();
  types::WebDown_ServerMeta down;
  down.Data = {
      .WebPort = uint16_t(active.WebPort),
      .Ipv4Public = active.Ipv4Public,
      .Ipv4Private = active.Ipv4Private,
      .Ipv6Public = active.Ipv6Public,
      .Ipv6Private = active.Ipv6Private,
      .AppVersion = std::string(cli::kVersion),
      .PeerId = web.peerId ? web.peerId() : std::string(),
      .EcdsaPublicKey = web.ecdsaPublicKey ? web.ecdsaPublicKey() : Bytes(),
  };
  down.H = hashany::Hash(down.Data);
  // An empty client hash never matches, so a client with no cached copy always gets the record; an
  // equal hash means its copy is current and no reply is sent.
  if (!up.H.empty() && up.H == down.H) return Ok();
  return SendParcelToOne(conn, 9, down);
}

}  // namespace ferncask::core::web
