#pragma once
// The handshake turns a candidate into a peer: both nodes agree a protocol version and a
// 32-byte secret (ML-KEM-1024), prove by Ed25519 signatures that each holds a key the other
// has on file, exchange peer ids, store each other as peers and create their two-person room.

#include <string>
#include <vector>

#include "core/conn/stream.h"
#include "core/util/bytes.h"
#include "core/util/error.h"
#include "types/net_parcel.h"
#include "types/stored.h"

namespace ferncask::core::handshake {

// Runs the sending side against the candidate's addresses (IPv4 public, IPv6 public, IPv4
// private, IPv6 private; empty ones skipped) until one attempt ends without error. Each failed
// attempt is logged as "handshake sender".
void FromSender(const types::Candidate& candidate);

// One sending attempt on one address.
Status SendAttempt(const types::Candidate& candidate, const std::string& ip);

// The receiving side, on an accepted connection whose first object was a handshake opening.
// A failure is logged as "handshake receiver".
void FromReceiver(const types::Net_SupParcel& opening, conn::Stream& stream);

// The two halves of version 1. `hash` is the negotiation hash of this side.
Status v1Sender(const types::Candidate& candidate, conn::Stream& stream, uint16_t version,
                const Bytes& hash);
Status v1Receiver(conn::Stream& stream, uint16_t version, const Bytes& hash);

// The private key of this node's key pair with that public key: "private key not found".
Result<Bytes> findPrivatekey(const Bytes& publicKey);
// The first candidate stored under one of the keys: "public key not found", or
// "invalid public key" for a stored candidate without key.
Status findCandidate(const std::vector<Bytes>& publicKeys, types::Candidate& candidate);
// Stores the peer made from the candidate, removes the candidate, creates the pair's room and
// tells the web sessions.
Status createPeer(const types::Candidate& candidate, const Bytes& peerId, const Bytes& sharedSecret,
                  uint16_t version);

}  // namespace ferncask::core::handshake
