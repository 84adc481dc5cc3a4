/*
 * Renews the shared secret with each peer, one detached thread per stored peer network record, all
 * using the same now. Each thread first requires that the peer's newest ping succeeded and skips
 * peers renewed within the last day. It then opens a sender connection, negotiates a protocol
 * version and completes an ML-KEM encapsulation. The resulting shared key is stored with the
 * chosen version and the time.
 */
#include "core/task/negotiate.h"

#include <chrono>
#include <thread>

#include "core/conn/conn.h"
#include "core/crypto/mlkem.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/net/net.h"
#include "core/protocol/protocol.h"
#include "types/net_parcel.h"
#include "types/net_peer.h"

namespace ferncask::core::task {
namespace {

namespace dt = core::datetime;

// The newest ping of the peer must have reached it.
Status CheckOnline(const Bytes& peerId) {
  return db::Store()->View([&](kv::Tx& tx) -> Status {
    auto pings = db::BucketPath(tx, {db::kPeersBucket, peerId, db::kPingsBucket});
    if (!pings) return pings.error();
    auto last = (*pings)->Cursor().Last();
    if (!last) return Error("peer ping not found");
    types::PeerPing ping;
    if (auto rest = types::Decode(last->value, ping); !rest) return rest.error();
    if (!ping.Ok) return Error("peer is offline");
    return Ok();
  });
}

}  // namespace

Status NegotiateWithPeer(const Bytes& peerId, types::PeerNet peerNet, const dt::DateTime& now) {
  if (auto st = CheckOnline(peerId); !st) return st;
  const uint64_t nowSeconds = dt::ToUnix(now);
  // Example: renewed at 1000 and now 50000 gives 1000 + 86400 = 87400, which is above now, so
  // nothing is sent.
  if (peerNet.ProtocolUpgraded + 24 * 3600 > nowSeconds) return Ok();  // renewed less than a day ago

  auto conn = conn::NewSender(peerId, peerNet);
  if (!conn) return conn.error();
  auto run = [&]() -> Status {
    const types::NetAsk_NegotiateProtocol ask{.Versions = protocol::SupportedVersions()};
    if (auto st = conn->WriteAlt(conn::kActionNegotiateProtocol, ask); !st) return st;
    types::NetAns_NegotiateProtocol answer;
    if (auto st = conn->ReadAlt(conn::kActionNegotiateProtocol, answer); !st) return st;
    // Version 0 means the peer chose no version. A non-empty ErrNeed is only checked against the
    // local versions to turn a mismatch into the returned error, and nothing is stored either way.
    if (answer.Version == 0) {
      if (!answer.ErrNeed.empty()) {
        if (auto mutual = protocol::MutualVersion(answer.ErrNeed); !mutual) return mutual.error();
      }
      return Ok();
    }
    types::Net_Bytes encapsKey;
    if (auto st = conn->ReadAlt(conn::kActionNegotiateProtocol, encapsKey); !st) return st;
    // The peer's key is encapsulated locally. Only the ciphertext goes back, while the shared key
    // stays on this side for storing.
    auto encapsulation = crypto::MlKemEncaps(encapsKey.Bytes);
    if (!encapsulation) return encapsulation.error();
    if (auto st = conn->WriteAlt(conn::kActionNegotiateProtocol, types::Net_Bytes{.Bytes = encapsulation->ciphertext});
        !st) {
      return st;
    }
    return net::StoreRenewedSecret(peerId, encapsulation->shared_key, answer.Version, nowSeconds);
  };
  // The exchange runs inside a lambda so that every early return still reaches Close. The close
  // result is ignored and the exchange result is returned.
  Status result = run();
  (void)conn->Close();
  return result;
}

void NegotiateProtocol() {
  const dt::DateTime now = dt::Now();
  for (auto& [peerId, net] : db::GetAllPeerNet()) {
    std::thread([peerId, net, now] {
      if (auto st = NegotiateWithPeer(peerId, net, now); !st) {
        log::Error("handshake sender", {{"err", st.error()}});
      }
    }).detach();
  }
}

}  // namespace ferncask::core::task
