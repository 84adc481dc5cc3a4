// Dialling a known peer: one address, or all of them at once with the first connection that
// answers a challenge winning.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/conn/conn.h"
#include "core/db/db.h"
#include "core/log/log.h"

namespace ferncask::core::conn {
namespace {

// The shared state of one parallel dial. Dial threads may outlive the call that started them;
// they hold it by shared_ptr and close their own connection once a winner is taken.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  std::optional<Parconn> winner;
  std::string ip;
};

// Stores the winning address as the peer's last working one. Its outcome is not reported.
void StoreIp(const Bytes& peerId, const std::string& ip) {
  kv::Db* db = db::Store();
  if (db == nullptr) return;
  (void)db->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kPeersBucket, peerId});
    if (!bucket) return bucket.error();
    auto value = (*bucket)->Get(db::kPeerNetKey);
    if (!value) return Error("peer not found");
    types::PeerNet record;
    if (auto rest = types::Decode(*value, record); !rest) return rest.error();
    record.Ip = ip;
    return (*bucket)->Put(db::kPeerNetKey, types::Encode(record));
  });
}

}  // namespace

Result<Parconn> dialPeer(const Bytes& peerId, const types::PeerNet& peerNet, const std::string& ip) {
  auto socket = Socket::Dial(ip, peerNet.NetPort, GetTimeouts().dial);
  if (!socket) {
    log::Debug("parcel conn dial", {{"err", socket.error()}});
    return socket.error();
  }
  return NewDialled(std::move(*socket), peerId, peerNet);
}

Result<Parconn> dialPeerAllIps(const Bytes& peerId, types::PeerNet& peerNet) {
  auto race = std::make_shared<Race>();
  for (const std::string* ip : {&peerNet.Ipv4Public, &peerNet.Ipv6Public, &peerNet.Ipv4Private,
                                &peerNet.Ipv6Private}) {
    if (ip->empty()) continue;
    std::thread([race, peerId, record = peerNet, address = *ip] {
      auto conn = dialPeer(peerId, record, address);
      if (!conn) return;
      if (!conn->Challenge()) {
        (void)conn->Close();
        return;
      }
      std::lock_guard lock(race->mu);
      if (race->decided) {
        (void)conn->Close();
        return;
      }
      race->decided = true;
      race->winner = std::move(*conn);
      race->ip = address;
      race->cv.notify_all();
    }).detach();
  }

  std::unique_lock lock(race->mu);
  race->cv.wait_for(lock, GetTimeouts().dialFallback, [&] { return race->decided; });
  race->decided = true;  // later successes close their own connections
  if (!race->winner) {
    peerNet.Ip.clear();
    return Error("no IPs successfully dialed");
  }
  if (race->ip != peerNet.Ip) {
    std::thread(StoreIp, peerId, race->ip).detach();
  }
  peerNet.Ip = race->ip;
  return std::move(*race->winner);
}

Result<Parconn> NewSender(const Bytes& peerId, types::PeerNet& peerNet, bool allIps) {
  if (peerNet.Ip.empty() || allIps) return dialPeerAllIps(peerId, peerNet);
  return dialPeer(peerId, peerNet, peerNet.Ip);
}

}  // namespace ferncask::core::conn
