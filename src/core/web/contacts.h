#pragma once
// Peers, candidates, contact codes and peer ping statistics as the web app sees them
// (codes 2, 3, 4 and 18), and the formatter of one peer entry.

#include <cstdint>
#include <span>

#include "core/datetime/datetime.h"
#include "core/util/bytes.h"
#include "core/util/error.h"
#include "core/web/session.h"
#include "core/web/web.h"
#include "types/stored.h"
#include "types/web_peer.h"

namespace ferncask::core::web {

Status Fn_WebUp_Peer(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_Candidate(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_ContactCode(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);
Status Fn_WebUp_PeerPing(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload);

// Adds one peer's entry (name, creation time as web time text) to `down`.
void FormatPeer(types::WebDown_Peer& down, const Bytes& peerId, const types::PeerMeta& meta);

// The answer to a peer ping request as of `now`; Fn_WebUp_PeerPing uses the current time.
Result<types::WebDown_PeerPing> PeerPingStats(const types::WebUp_PeerPing& up,
                                              const datetime::DateTime& now);

}  // namespace ferncask::core::web
