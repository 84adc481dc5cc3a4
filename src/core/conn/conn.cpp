/*
 * Implements the parcel connection: wrapping accepted and dialled sockets, reading one parcel and
 * writing one. Read detours a handshake opening to the handshake package, identifies an unknown
 * peer from the first parcel's id, checks the MAC before decrypting, enforces the time window and
 * echoes any ack token. Write seals and MACs the parcel, flushes it, then blocks for the echo when
 * a token is set. Each Read and Write first resets the stream's deadline and read bound, so every
 * call gets a fresh io timeout and 17 MiB.
 */
#include "core/conn/conn.h"

#include <chrono>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/handshake/handshake.h"
#include "core/store/store.h"

namespace ferncask::core::conn {

uint64_t SystemUnixNow() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return s.count() < 0 ? 0 : uint64_t(s.count());
}

Parconn NewReceiver(Socket socket) {
  Parconn c;
  c.stream_ = Stream(std::move(socket));
  return c;
}

Parconn NewDialled(Socket socket, Bytes peerId, types::PeerNet peerNet) {
  Parconn c;
  c.stream_ = Stream(std::move(socket));
  c.PeerId = std::move(peerId);
  c.PeerNet = std::move(peerNet);
  // The first Write sends this node's id so the receiver can identify it, and waits for an echo.
  c.wantAck_ = true;
  c.setPeerId_ = true;
  return c;
}

// Loads the stored network record of the peer that sent the first parcel.
Status Parconn::Identify(const Bytes& id) {
  if (id.empty()) return Error("peer id missing");
  kv::Db* db = db::Store();
  if (db == nullptr) return Error("database not open");
  types::PeerNet record;
  Status st = db->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kPeersBucket, id});
    if (!bucket) return bucket.error();
    auto value = (*bucket)->Get(db::kPeerNetKey);
    if (!value) return Error("peer not found in DB");
    auto rest = types::Decode(*value, record);
    if (!rest) return rest.error();
    return Ok();
  });
  if (!st) return st;
  // Without a shared secret no MAC or payload of this peer can be checked.
  if (record.SharedSecret.empty()) return Error("peer metadata missing");
  PeerId = id;
  PeerNet = std::move(record);
  return Ok();
}

Result<types::Net_Parcel> Parconn::Read() {
  // The clock is read before the blocking read, so the window is measured from when Read was
  // called.
  const int64_t now = int64_t(Now());
  stream_.SetTimeout(GetTimeouts().io);
  // Without this a fresh stream could pull no bytes at all.
  stream_.ResetBounds();

  types::Net_SupParcel sup;
  if (auto st = stream_.ReadRecord(sup); !st) return st.error();

  // A handshake opening is recognised by carrying only the Handshake field; the caller gets an
  // empty parcel with action 0.
  if (sup.Id.empty() && sup.Hmac.empty() && sup.Payload.empty() && !sup.Handshake.empty()) {
    stream_.SetTimeout(GetTimeouts().handshake);
    handshake::FromReceiver(sup, stream_);  // logs its own failures
    return types::Net_Parcel{};
  }
  if (sup.Hmac.empty() || sup.Payload.empty()) return Error("SupParcel missing fields");

  // Identification runs once; later parcels reuse the stored peer even if their Id differs.
  if (PeerId.empty() || !PeerNet) {
    if (auto st = Identify(sup.Id); !st) return st.error();
  }
  const Bytes& secret = PeerNet->SharedSecret;

  // The MAC is checked before anything is decrypted.
  auto mac = crypto::HmacSha256(secret, {sup.Id, sup.Payload});
  if (!mac) return mac.error();
  if (!crypto::ConstantTimeEqual(*mac, sup.Hmac)) return Error("HMAC failed equality check");

  auto plain = crypto::AesGcmOpen(secret, sup.Payload);
  if (!plain) return plain.error();
  types::Net_Parcel parcel;
  if (auto rest = types::Decode(*plain, parcel); !rest) return rest.error();

  // Both ends of the window are accepted. Ts is compared as a wide signed value so that a
  // huge stamp cannot wrap around.
  if (parcel.Ts > uint64_t(INT64_MAX) || int64_t(parcel.Ts) < now - kTimeWindowSeconds ||
      int64_t(parcel.Ts) > now + kTimeWindowSeconds) {
    // With now=1000, stamps 880 through 1120 pass and 879 fails; the INT64_MAX test keeps a huge
    // stamp from turning negative when cast.
    return Error("unix time failed bounds check");
  }

  // The sender is blocked in Write waiting for this sealed echo of its token.
  if (!parcel.Ack.empty()) {
    auto echo = crypto::AesGcmSeal(secret, parcel.Ack);
    if (!echo) return echo.error();
    stream_.AppendBin(*echo);
    if (auto st = stream_.Flush(); !st) return st.error();
  }
  return parcel;
}

Status Parconn::Write(uint16_t ac, Bytes pl, uint64_t ts, Bytes ack) {
  if (!PeerNet) return Error("peer is nil");
  stream_.SetTimeout(GetTimeouts().io);
  stream_.ResetBounds();
  if (ac == kActionNone) return Error("parcel missing action field");

  // Only the first Write of a dialled connection invents a token; later writes use the caller's
  // ack as given.
  if (wantAck_) {
    wantAck_ = false;
    if (ack.empty()) {
      auto token = crypto::RandomBytes(4);
      if (!token) return token.error();
      ack = std::move(*token);
    }
  }
  // The caller's `ts` is ignored.
  ts = Now();

  types::Net_SupParcel sup;
  if (setPeerId_) {
    setPeerId_ = false;
    sup.Id = store::PeerId();
  }
  const Bytes& secret = PeerNet->SharedSecret;
  types::Net_Parcel parcel{.Ac = ac, .Pl = std::move(pl), .Ts = ts, .Ack = ack};
  auto payload = crypto::AesGcmSeal(secret, types::Encode(parcel));
  if (!payload) return payload.error();
  sup.Payload = std::move(*payload);
  auto mac = crypto::HmacSha256(secret, {sup.Id, sup.Payload});
  if (!mac) return mac.error();
  sup.Hmac = std::move(*mac);
  stream_.AppendRecord(sup);
  if (auto st = stream_.Flush(); !st) return st;

  // Without a token nothing is read back.
  if (ack.empty()) return Ok();

  auto echo = stream_.ReadBin();
  if (!echo) {
    (void)Close();
    return echo.error();
  }
  auto token = crypto::AesGcmOpen(secret, *echo);
  if (!token) {
    (void)Close();
    return token.error();
  }
  if (token->empty() || *token != ack) {
    (void)Close();
    return Error("parcel failed ack check");
  }
  return Ok();
}

Status Parconn::Challenge() {
  auto token = crypto::RandomBytes(4);
  if (!token) return token.error();
  return Write(kActionChallenge, types::Encode(types::Net_Bytes{}), 0, std::move(*token));
}

Status Parconn::Close() {
  stream_.Close();
  return Ok();
}

}  // namespace ferncask::core::conn
