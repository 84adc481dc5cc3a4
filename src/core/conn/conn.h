#pragma once
// The parcel connection: one TCP connection to one peer over which both sides exchange
// parcels, each encrypted with AES-256-GCM and authenticated with HMAC-SHA-256 under the
// pair's shared secret, time-stamped, and on demand acknowledged by an encrypted echo.
//
// A Parconn is used by one thread at a time and takes no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/conn/stream.h"
#include "core/util/bytes.h"
#include "core/util/error.h"
#include "types/net_parcel.h"
#include "types/stored.h"

namespace ferncask::core::conn {

// Peer action codes of the inner parcel.
inline constexpr uint16_t kActionNone = 0;
inline constexpr uint16_t kActionRoomMessage = 2;
inline constexpr uint16_t kActionUpdatePeerInfo = 3;
inline constexpr uint16_t kActionChallenge = 4;
inline constexpr uint16_t kActionRoomFile = 5;
inline constexpr uint16_t kActionFileChunk = 6;
inline constexpr uint16_t kActionNegotiateProtocol = 7;

// Parcels whose time stamp is further than this from the reader's clock are refused.
inline constexpr int64_t kTimeWindowSeconds = 120;

// The current time in Unix seconds; replaceable in tests.
using UnixClock = std::function<uint64_t()>;
uint64_t SystemUnixNow();

class Parconn {
 public:
  Parconn() = default;
  Parconn(Parconn&&) = default;
  Parconn& operator=(Parconn&&) = default;

  // The peer at the other end: set when dialled, or by the first parcel read on an accepted
  // connection; it never changes afterwards.
  Bytes PeerId;
  std::optional<types::PeerNet> PeerNet;

  // The next parcel. After a handshake opening (which it runs to its end) an empty parcel.
  Result<types::Net_Parcel> Read();

  // Read, and decode the payload into `record` if the action is the expected one.
  template <types::Record R>
  Status ReadAlt(uint16_t action, R& record) {
    auto parcel = Read();
    if (!parcel) return parcel.error();
    if (parcel->Ac != action) return Error("read parcel with unexpected action");
    auto rest = types::Decode(parcel->Pl, record);
    if (!rest) return rest.error();
    return Ok();
  }

  // Sends one parcel. `ts` is always replaced by the current time. With an ack token (given,
  // or made for the first parcel of a dialled connection) it waits for the peer's echo.
  Status Write(uint16_t ac, Bytes pl, uint64_t ts, Bytes ack);

  template <types::Record R>
  Status WriteAlt(uint16_t action, const R& record) {
    return Write(action, types::Encode(record), 0, {});
  }

  // Proves that the peer holds the shared secret and answers: an empty parcel with action 4
  // and a fresh ack token whose echo must come back.
  Status Challenge();

  Status Close();

  bool wantAck() const { return wantAck_; }
  bool setPeerId() const { return setPeerId_; }
  void SetClock(UnixClock clock) { clock_ = std::move(clock); }
  Stream& stream() { return stream_; }

 private:
  friend Parconn NewReceiver(Socket socket);
  friend Parconn NewDialled(Socket socket, Bytes peerId, types::PeerNet peerNet);

  uint64_t Now() const { return clock_ ? clock_() : SystemUnixNow(); }
  Status Identify(const Bytes& id);

  bool wantAck_ = false;
  bool setPeerId_ = false;
  Stream stream_;
  UnixClock clock_;
};

// Wraps an accepted connection; the peer is not known until the first parcel.
Parconn NewReceiver(Socket socket);
// Wraps a dialled connection to a known peer: its first Write carries this node's peer id
// and wants an echo.
Parconn NewDialled(Socket socket, Bytes peerId, types::PeerNet peerNet);

// Connects to a known peer: straight to the address that worked last, or, when there is none
// or `allIps` is set, to all its addresses at once (the first one to answer a challenge wins).
Result<Parconn> NewSender(const Bytes& peerId, types::PeerNet& peerNet, bool allIps = false);
// One dial to `ip` and the record's port.
Result<Parconn> dialPeer(const Bytes& peerId, const types::PeerNet& peerNet, const std::string& ip);
// The parallel dial. Sets the record's `Ip` to the winning address (and stores it when it
// changed), or to empty when nothing answered: "no IPs successfully dialed".
Result<Parconn> dialPeerAllIps(const Bytes& peerId, types::PeerNet& peerNet);

}  // namespace ferncask::core::conn
