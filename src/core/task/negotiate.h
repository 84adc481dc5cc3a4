#pragma once
// The weekly protocol negotiation and secret renewal with every peer.

#include "core/datetime/datetime.h"
#include "core/util/bytes.h"
#include "core/util/error.h"
#include "types/stored.h"

namespace ferncask::core::task {

// Starts one renewal task per peer and returns; a failed renewal is logged ("handshake sender").
void NegotiateProtocol();
// The renewal with one peer as of `now` (Unix seconds stored as the renewal time).
Status NegotiateWithPeer(const Bytes& peerId, types::PeerNet peerNet, const datetime::DateTime& now);

}  // namespace ferncask::core::task
