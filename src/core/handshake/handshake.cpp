/*
 * Runs the handshake that turns a stored candidate into a peer. First the opening parcel
 * negotiates a protocol version. For a nonzero version, an ML-KEM exchange gives a shared key that
 * seals every later message. Both sides then confirm a hash of the negotiation bytes, each proves
 * ownership of an Ed25519 key by signing the other's random token, and they swap peer ids. The
 * sender path is FromSender, SendAttempt and v1Sender; the receiver path is FromReceiver and
 * v1Receiver. The two v1 functions must write and read their messages in mirrored order. When both
 * signatures check out, each side calls createPeer, which stores the peer, creates a two-member
 * room and pushes both to open web sessions.
 */
#include "core/handshake/handshake.h"

#include "core/chain/chain.h"
#include "core/crypto/crypto.h"
#include "core/crypto/mlkem.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/protocol/protocol.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "types/handshake.h"
#include "types/net_peer.h"
#include "types/web_peer.h"
#include "types/web_room.h"

namespace ferncask::core::handshake {
namespace {

// Length in bytes of each side's random challenge token.
constexpr size_t kTokenSize = 256;
// Action codes passed to chain::SendParcelToAll for the peer and room pushes.
constexpr uint16_t kWebActionPeer = 2;
constexpr uint16_t kWebActionRoom = 5;

// Messages from the third on: one bin object holding the record encrypted under the ML-KEM
// shared key. `resetBound` gives each read of the sending side its own read bound; the
// receiving side shares the bound of the parcel read that found the opening.
template <types::Record R>
Status WriteSealed(conn::Stream& stream, const Bytes& key, const R& record) {
  // The record is encoded first, then sealed as a whole; Flush sends the bin right away.
  auto sealed = crypto::AesGcmSeal(key, types::Encode(record));
  if (!sealed) return sealed.error();
  stream.AppendBin(*sealed);
  return stream.Flush();
}

template <types::Record R>
Status ReadSealed(conn::Stream& stream, const Bytes& key, R& record, bool resetBound) {
  if (resetBound) stream.ResetBounds();
  auto sealed = stream.ReadBin();
  if (!sealed) return sealed.error();
  auto plain = crypto::AesGcmOpen(key, *sealed);
  if (!plain) return plain.error();
  // Bytes left after the decoded record are not checked.
  auto rest = types::Decode(*plain, record);
  if (!rest) return rest.error();
  return Ok();
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Returned by both sides when the two negotiation hashes differ.
const Error kHashMismatch("verification of initial plaintext bytes of handshake failed");

// Every public key of this node's key pairs, oldest first; records that do not decode are
// passed over.
std::vector<Bytes> OwnPublicKeys() {
  std::vector<Bytes> keys;
  kv::Db* db = db::Store();
  if (db == nullptr) return keys;
  (void)db->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kKeyPairsBucket});
    if (!bucket) return bucket.error();
    return (*bucket)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> value) -> Status {
      types::Ed25519KeyPair pair;
      // Pairs with an empty public key are skipped as well. The View status is discarded, so a
      // store error yields a shorter list.
      if (value && types::Decode(*value, pair) && !pair.PublicKey.empty()) {
        keys.push_back(pair.PublicKey);
      }
      return Ok();
    });
  });
  return keys;
}

// Logs the failure before returning it, on both the sender and the receiver side.
Status CreatePeerLogged(const types::Candidate& candidate, const Bytes& peerId, const Bytes& secret,
                        uint16_t version) {
  Status st = createPeer(candidate, peerId, secret, version);
  if (!st) log::Error("failed to add peer via handshake", {{"err", st.error()}});
  return st;
}

}  // namespace

Status SendAttempt(const types::Candidate& candidate, const std::string& ip) {
  const conn::Timeouts& timeouts = conn::GetTimeouts();
  // The dial has its own timeout; the handshake timeout then covers every later read and write.
  auto socket = conn::Socket::Dial(ip, candidate.NetPort, timeouts.dial);
  if (!socket) return socket.error();
  conn::Stream stream(std::move(*socket));
  stream.SetTimeout(timeouts.handshake);

  const Bytes offer =
      types::Encode(types::NetAsk_NegotiateProtocol{.Versions = protocol::SupportedVersions()});
  stream.AppendRecord(types::Net_SupParcel{.Handshake = offer});
  if (auto st = stream.Flush(); !st) return st;

  stream.ResetBounds();
  types::NetAns_NegotiateProtocol answer;
  if (auto st = stream.ReadRecord(answer); !st) return st;
  // Version 0 ends the attempt. It fails only when ErrNeed is given and has no version in common
  // with ours; otherwise it counts as success, and FromSender tries no further address.
  if (answer.Version == 0) {
    if (!answer.ErrNeed.empty()) {
      if (auto mutual = protocol::MutualVersion(answer.ErrNeed); !mutual) return mutual.error();
    }
    return Ok();
  }

  // The receiver hashes the same two encodings, so step 3 fails if either side saw different
  // negotiation bytes.
  const Bytes hash = util::HashBytes(Concat(offer, types::Encode(answer)));
  return v1Sender(candidate, stream, answer.Version, hash);  // the stream closes the connection
}

// Tries the public IPv4, public IPv6, private IPv4 and private IPv6 addresses in that order,
// skipping empty ones. It stops at the first attempt that returns Ok and logs each failed attempt.
void FromSender(const types::Candidate& candidate) {
  for (const std::string* ip : {&candidate.Ipv4Public, &candidate.Ipv6Public,
                                &candidate.Ipv4Private, &candidate.Ipv6Private}) {
    if (ip->empty()) continue;
    Status st = SendAttempt(candidate, *ip);
    if (st) return;
    log::Error("handshake sender", {{"err", st.error()}});
  }
}

void FromReceiver(const types::Net_SupParcel& opening, conn::Stream& stream) {
  // Errors are only logged, because the receiver has no caller to report to.
  auto fail = [](const Error& e) { log::Error("handshake receiver", {{"err", e}}); };

  types::NetAsk_NegotiateProtocol ask;
  if (auto rest = types::Decode(opening.Handshake, ask); !rest) return fail(rest.error());

  auto mutual = protocol::MutualVersion(ask.Versions);
  types::NetAns_NegotiateProtocol answer;
  if (mutual) {
    answer.Version = *mutual;
  } else {
    answer.ErrNeed = protocol::SupportedVersions();
  }
  // The answer goes out even without a common version, so the sender learns our versions from
  // ErrNeed.
  stream.AppendRecord(answer);
  if (auto st = stream.Flush(); !st) return fail(st.error());
  if (!mutual) return fail(mutual.error());

  const Bytes hash = util::HashBytes(Concat(opening.Handshake, types::Encode(answer)));
  // Any nonzero agreed version is handled by v1Receiver.
  if (answer.Version != 0) {
    if (auto st = v1Receiver(stream, answer.Version, hash); !st) fail(st.error());
  }
}

Status v1Sender(const types::Candidate& candidate, conn::Stream& stream, uint16_t version,
                const Bytes& hash) {
  // 1, 2: the receiver's encapsulation key; the ciphertext back.
  stream.ResetBounds();
  auto encapsKey = stream.ReadBin();
  if (!encapsKey) return encapsKey.error();
  auto encapsulation = crypto::MlKemEncaps(*encapsKey);
  if (!encapsulation) return encapsulation.error();
  stream.AppendBin(encapsulation->ciphertext);
  if (auto st = stream.Flush(); !st) return st;
  // The shared key belongs to `encapsulation`, which lives until the function returns.
  const Bytes& key = encapsulation->shared_key;

  // 3, 4: both negotiation hashes must agree.
  if (auto st = WriteSealed(stream, key, types::Handshake_V1_Step1{.HashOfPlaintext = hash}); !st) {
    return st;
  }
  types::Handshake_V1_Step1 theirHash;
  if (auto st = ReadSealed(stream, key, theirHash, true); !st) return st;
  if (!crypto::ConstantTimeEqual(theirHash.HashOfPlaintext, hash)) return kHashMismatch;

  // 5: the key we know of the receiver, all our keys and a token for the receiver to sign.
  auto token = crypto::RandomBytes(kTokenSize);
  if (!token) return token.error();
  types::Handshake_V1_Step2 step2{.ReceiverPublicKey = candidate.PublicKey,
                                  .SenderPublicKeys = OwnPublicKeys(),
                                  .Token = *token};
  if (auto st = WriteSealed(stream, key, step2); !st) return st;

  // 6: the receiver's signature of our token and its token for us.
  types::Handshake_V1_Step3 step3;
  if (auto st = ReadSealed(stream, key, step3, true); !st) return st;
  // Any empty field ends the handshake without a peer and without an error.
  if (step3.SenderPublicKey.empty() || step3.SignedToken.empty() || step3.Token.empty()) {
    return Ok();
  }
  // The signature is checked against the key we stored for the candidate, not against a key the
  // receiver names.
  if (!crypto::Ed25519Verify(candidate.PublicKey, *token, step3.SignedToken)) {
    return Error("signature verification failed");
  }
  // The receiver names which of our public keys it knows, and we sign its token with the matching
  // private key.
  auto privateKey = findPrivatekey(step3.SenderPublicKey);
  if (!privateKey) return privateKey.error();
  auto signature = crypto::Ed25519Sign(*privateKey, step3.Token);
  if (!signature) return signature.error();

  // 7, 8: our peer id and signature; the receiver's peer id.
  types::Handshake_V1_Step4 step4{.SenderPeerId = store::PeerId(), .SignedToken = *signature};
  if (auto st = WriteSealed(stream, key, step4); !st) return st;
  types::Handshake_V1_Step5 step5;
  if (auto st = ReadSealed(stream, key, step5, true); !st) return st;
  // An empty peer id ends the handshake without a peer.
  if (step5.ReceiverPeerId.empty()) return Ok();
  return CreatePeerLogged(candidate, step5.ReceiverPeerId, key, version);
}

Status v1Receiver(conn::Stream& stream, uint16_t version, const Bytes& hash) {
  // 1, 2: a fresh encapsulation key; the sender's ciphertext.
  auto keys = crypto::MlKemKeyGen();
  if (!keys) return keys.error();
  stream.AppendBin(keys->encaps_key);
  if (auto st = stream.Flush(); !st) return st;
  auto ciphertext = stream.ReadBin();
  if (!ciphertext) return ciphertext.error();
  auto shared = crypto::MlKemDecaps(keys->decaps_key, *ciphertext);
  if (!shared) return shared.error();
  const Bytes& key = *shared;

  // 3, 4: the sender's negotiation hash must be ours.
  types::Handshake_V1_Step1 theirHash;
  // Reads here keep the bound of the parcel read that found the opening, as do all reads below.
  if (auto st = ReadSealed(stream, key, theirHash, false); !st) return st;
  if (!crypto::ConstantTimeEqual(theirHash.HashOfPlaintext, hash)) return kHashMismatch;
  if (auto st = WriteSealed(stream, key, types::Handshake_V1_Step1{.HashOfPlaintext = hash}); !st) {
    return st;
  }

  // 5: which of our keys the sender knows, and which of our candidates it is.
  types::Handshake_V1_Step2 step2;
  if (auto st = ReadSealed(stream, key, step2, false); !st) return st;
  // When the sender names no receiver key, offers no keys or sends no token, the handshake ends
  // here with Ok and no reply.
  if (step2.ReceiverPublicKey.empty() || step2.SenderPublicKeys.empty() || step2.Token.empty()) {
    return Ok();
  }
  // The sender must know a key this node owns, and one of its own keys must be a stored candidate.
  auto privateKey = findPrivatekey(step2.ReceiverPublicKey);
  if (!privateKey) return privateKey.error();
  types::Candidate candidate;
  if (auto st = findCandidate(step2.SenderPublicKeys, candidate); !st) return st;

  // 6: our signature of the sender's token and a token for it to sign.
  auto signature = crypto::Ed25519Sign(*privateKey, step2.Token);
  if (!signature) return signature.error();
  auto token = crypto::RandomBytes(kTokenSize);
  if (!token) return token.error();
  types::Handshake_V1_Step3 step3{
      .SenderPublicKey = candidate.PublicKey, .SignedToken = *signature, .Token = *token};
  if (auto st = WriteSealed(stream, key, step3); !st) return st;

  // 7, 8: the sender's peer id and signature; our peer id.
  types::Handshake_V1_Step4 step4;
  if (auto st = ReadSealed(stream, key, step4, false); !st) return st;
  if (step4.SenderPeerId.empty() || step4.SignedToken.empty()) return Ok();
  // Our peer id is sent only after the sender's signature verifies against the candidate's stored
  // key.
  if (!crypto::Ed25519Verify(candidate.PublicKey, *token, step4.SignedToken)) {
    return Error("signature verification failed");
  }
  if (auto st = WriteSealed(stream, key, types::Handshake_V1_Step5{.ReceiverPeerId = store::PeerId()});
      !st) {
    return st;
  }
  return CreatePeerLogged(candidate, step4.SenderPeerId, key, version);
}

// Scans the key pairs in order; the first pair whose public key matches wins. Records that do not
// decode are skipped, and the walk runs to its end.
Result<Bytes> findPrivatekey(const Bytes& publicKey) {
  kv::Db* db = db::Store();
  if (db == nullptr) return Error("database not open");
  Bytes found;
  Status st = db->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kKeyPairsBucket});
    if (!bucket) return bucket.error();
    return (*bucket)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> value) -> Status {
      types::Ed25519KeyPair pair;
      if (!found.empty() || !value || !types::Decode(*value, pair)) return Ok();
      if (pair.PublicKey == publicKey) found = pair.PrivateKey;
      return Ok();
    });
  });
  if (!st) return st.error();
  if (found.empty()) return Error("private key not found");
  return found;
}

// The sender's keys are tried in the given order, and the first one found in the candidates bucket
// decides. A record that fails to decode ends the search with that error instead of trying the
// next key.
Status findCandidate(const std::vector<Bytes>& publicKeys, types::Candidate& candidate) {
  kv::Db* db = db::Store();
  if (db == nullptr) return Error("database not open");
  return db->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!bucket) return bucket.error();
    for (const Bytes& key : publicKeys) {
      if (key.empty()) continue;
      auto value = (*bucket)->Get(key);
      if (!value) continue;
      if (auto rest = types::Decode(*value, candidate); !rest) return rest.error();
      if (candidate.PublicKey.empty()) return Error("invalid public key");
      return Ok();
    }
    return Error("public key not found");
  });
}

Status createPeer(const types::Candidate& candidate, const Bytes& peerId, const Bytes& sharedSecret,
                  uint16_t version) {
  if (peerId.empty() || sharedSecret.empty()) return Error("nil pointer in function parameters");
  kv::Db* db = db::Store();
  if (db == nullptr) return Error("database not open");

  // Created holds Unix seconds of the current time.
  const types::PeerMeta meta{.Name = candidate.Name, .Created = datetime::ToUnix(datetime::Now())};
  const types::PeerNet net{.NetPort = candidate.NetPort,
                           .Ipv4Public = candidate.Ipv4Public,
                           .Ipv4Private = candidate.Ipv4Private,
                           .Ipv6Public = candidate.Ipv6Public,
                           .Ipv6Private = candidate.Ipv6Private,
                           .SharedSecret = sharedSecret,
                           .ProtocolVersion = version};
  Status st = db->Update([&](kv::Tx& tx) -> Status {
    auto candidates = db::BucketPath(tx, {db::kCandidatesBucket});
    if (!candidates) return candidates.error();
    // The candidate is removed under its public key in the same transaction that adds the peer.
    if (auto del = (*candidates)->Delete(candidate.PublicKey); !del) return del;
    auto peers = db::BucketPath(tx, {db::kPeersBucket});
    if (!peers) return peers.error();
    if (auto made = (*peers)->CreateBucketIfNotExists(peerId); !made) return made.error();
    // Gives the new peer bucket its replays and pings buckets.
    if (auto nested = db::CreateNestedBuckets(tx); !nested) return nested;
    auto peer = db::BucketPath(tx, {db::kPeersBucket, peerId});
    if (!peer) return peer.error();
    if (auto put = (*peer)->Put(db::kPeerMetaKey, types::Encode(meta)); !put) return put;
    return (*peer)->Put(db::kPeerNetKey, types::Encode(net));
  });
  if (!st) return st;

  // Open web sessions learn of the new peer and its room; without a web server these pushes
  // go nowhere.
  types::WebDown_Peer downPeer;
  chain::FormatPeer(downPeer, peerId, meta);
  (void)chain::SendParcelToAll(kWebActionPeer, types::Encode(downPeer));

  types::WebDown_Room downRoom;
  // A separate transaction: if it fails, the peer stays stored without its room.
  st = db->Update([&](kv::Tx& tx) -> Status {
    const types::RoomMeta roomMeta{.Name = candidate.Name, .Notification = 1, .UnreadCount = 0};
    // Our own peer id goes first, as CreateRoom expects.
    db::CreatedRoom room = db::CreateRoom(tx, roomMeta, {store::PeerId(), peerId});
    if (!room.status) return room.status;
    chain::FormatRoom(tx, downRoom, room.roomId, &roomMeta);
    return Ok();
  });
  if (!st) return st;
  (void)chain::SendParcelToAll(kWebActionRoom, types::Encode(downRoom));
  return Ok();
}

}  // namespace ferncask::core::handshake
