// The answering side of the weekly protocol negotiation: the version answer, then a fresh
// ML-KEM-1024 exchange on the same parcel connection, whose shared key becomes the pair's secret.

#include "core/crypto/mlkem.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/net/net.h"
#include "core/protocol/protocol.h"
#include "types/net_parcel.h"
#include "types/net_peer.h"

namespace ferncask::core::net {

Status StoreRenewedSecret(const Bytes& peerId, const Bytes& secret, uint16_t version, uint64_t upgraded) {
  // The read, change and write happen in one Update transaction, so secret, version and renewal
  // time are stored together and every other PeerNet field keeps its stored value.
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto peer = db::BucketPath(tx, {db::kPeersBucket, peerId});
    if (!peer) return peer.error();
    auto value = (*peer)->Get(db::kPeerNetKey);
    // A peer bucket without a network record is an error; no new record is created.
    if (!value) return Error("peer not found");
    types::PeerNet net;
    if (auto rest = types::Decode(*value, net); !rest) return rest.error();
    net.SharedSecret = secret;
    net.ProtocolVersion = version;
    net.ProtocolUpgraded = upgraded;
    return (*peer)->Put(db::kPeerNetKey, types::Encode(net));
  });
}

Status Fn_NetAsk_NegotiateProtocol(conn::Parconn& conn, std::span<const uint8_t> payload) {
  types::NetAsk_NegotiateProtocol ask;
  if (auto rest = types::Decode(payload, ask); !rest) return rest.error();
  auto version = protocol::MutualVersion(ask.Versions);

  types::NetAns_NegotiateProtocol answer;
  if (version) {
    answer.Version = *version;
  } else {
    answer.ErrNeed = protocol::SupportedVersions();
  }
  // The answer goes out before a failed negotiation returns, so the asker receives ErrNeed with
  // this side's versions even when no version is mutual.
  if (auto st = conn.WriteAlt(conn::kActionNegotiateProtocol, answer); !st) return st;
  if (!version) return version.error();
  // Version 0 is agreed without a key exchange, and the stored secret stays unchanged.
  if (*version == 0) return Ok();

  // This side sends its encapsulation key, the asker replies with a ciphertext, and decapsulating
  // it gives the secret that is stored for the connection's PeerId.
  auto keys = crypto::MlKemKeyGen();
  if (!keys) return keys.error();
  if (auto st = conn.WriteAlt(conn::kActionNegotiateProtocol, types::Net_Bytes{.Bytes = keys->encaps_key}); !st) {
    return st;
  }
  types::Net_Bytes ciphertext;
  if (auto st = conn.ReadAlt(conn::kActionNegotiateProtocol, ciphertext); !st) return st;
  auto secret = crypto::MlKemDecaps(keys->decaps_key, ciphertext.Bytes);
  if (!secret) return secret.error();
  return StoreRenewedSecret(conn.PeerId, *secret, *version, datetime::ToUnix(datetime::Now()));
}

}  // namespace ferncask::core::net
