// A peer's announcement of its new addresses or port.

#include "core/db/db.h"
#include "core/net/net.h"
#include "types/net_peer.h"

namespace ferncask::core::net {

// Decodes the announcement, then in one update transaction overwrites the port and all four
// addresses in the peer's stored network record and encodes it back; the record's other fields
// keep their decoded values.
Status Fn_Net_UpdatePeerInfo(const Bytes& peerId, std::span<const uint8_t> payload) {
  types::Net_UpdatePeerInfo info;
  if (auto rest = types::Decode(payload, info); !rest) return rest.error();
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto peer = db::BucketPath(tx, {db::kPeersBucket, peerId});
    if (!peer) return peer.error();
    auto value = (*peer)->Get(db::kPeerNetKey);
    // A peer with no stored network record is left untouched, and the call still succeeds.
    if (!value) return Ok();
    types::PeerNet net;
    if (auto rest = types::Decode(*value, net); !rest) return rest.error();
    net.NetPort = info.NetPort;
    net.Ipv4Public = info.Ipv4Public;
    net.Ipv4Private = info.Ipv4Private;
    net.Ipv6Public = info.Ipv6Public;
    net.Ipv6Private = info.Ipv6Private;
    return (*peer)->Put(db::kPeerNetKey, types::Encode(net));
  });
}

}  // namespace ferncask::core::net
