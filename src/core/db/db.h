#pragma once
// The layout of the node's database: fixed one-byte bucket names and keys, the process-wide
// store handle, and the few functions that create the fixed buckets, walk bucket paths and
// create rooms.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/error.h"
#include "kv/db.h"
#include "types/stored.h"

namespace ferncask::core::db {

using Name = std::span<const uint8_t>;

// Top-level buckets.
inline constexpr uint8_t kServerBucket[] = {0x00};
inline constexpr uint8_t kPeersBucket[] = {0x0e};
inline constexpr uint8_t kRoomsBucket[] = {0x0f};
inline constexpr uint8_t kCandidatesBucket[] = {0x12};
inline constexpr uint8_t kDevicesBucket[] = {0x16};
inline constexpr uint8_t kKeyPairsBucket[] = {0x18};

// Inside a peer's bucket.
inline constexpr uint8_t kPeerMetaKey[] = {0x00};
inline constexpr uint8_t kPeerNetKey[] = {0x01};
inline constexpr uint8_t kReplaysBucket[] = {0x02};
inline constexpr uint8_t kPingsBucket[] = {0x03};

// Inside a room's bucket.
inline constexpr uint8_t kRoomMetaKey[] = {0x00};
inline constexpr uint8_t kMembersBucket[] = {0x02};
inline constexpr uint8_t kMessagesBucket[] = {0x04};
inline constexpr uint8_t kFilesBucket[] = {0x05};

// Fixed keys of the server bucket.
inline constexpr uint8_t kPeerIdKey[] = {0x01};
inline constexpr uint8_t kWebCaKeyKey[] = {0x03};
inline constexpr uint8_t kWebCaCertKey[] = {0x04};
inline constexpr uint8_t kWebServerKeyKey[] = {0x05};
inline constexpr uint8_t kWebServerCertKey[] = {0x06};
inline constexpr uint8_t kWebClientKeyKey[] = {0x07};
inline constexpr uint8_t kWebClientCertKey[] = {0x08};
inline constexpr uint8_t kVapidKeyKey[] = {0x09};
inline constexpr uint8_t kLastHourlyKey[] = {0x0b};
inline constexpr uint8_t kLastDailyKey[] = {0x0c};
inline constexpr uint8_t kLastWeeklyKey[] = {0x0d};
inline constexpr uint8_t kLastIpv4PublicKey[] = {0x0e};
inline constexpr uint8_t kLastIpv4PrivateKey[] = {0x0f};
inline constexpr uint8_t kLastIpv6PublicKey[] = {0x10};
inline constexpr uint8_t kLastIpv6PrivateKey[] = {0x11};
inline constexpr uint8_t kLastNetPortKey[] = {0x12};
inline constexpr uint8_t kAppSettingsKey[] = {0x14};

// The value of every members bucket entry: an empty MessagePack map.
inline constexpr uint8_t kMemberValue[] = {0x80};

// A bucket key with its decoded record, as the listing functions return them.
template <class T>
struct KeyVal {
  Bytes Key;
  T Val;
};

// Opens the database file `database` of the data directory unless it is open already, and
// creates the fixed buckets that are missing. Returns the open error, if any.
Status InitDb();
// Closes the process-wide store, if open.
void CloseDb();
// The process-wide store; nullptr before InitDb.
kv::Db* Store();

// Creates every fixed bucket that is missing: the six top-level buckets, and in each peer's
// and each room's bucket its nested buckets. Failures inside the walks are ignored, so that a
// bucket deleted by a maintenance command reappears at the next start.
Status CreateNestedBuckets(kv::Tx& tx);

// Descends from the root through the named buckets and returns the last one.
Result<kv::Bucket*> BucketPath(kv::Tx& tx, std::initializer_list<Name> segments);

// Succeeds only if this node holds the room and the peer is one of its members.
Status CheckUsAndPeerInRoom(kv::Tx& tx, Name peerId, Name roomId);

// Every peer whose record is present and decodes, in peer id order. Never fails: on a store
// error the list is shorter.
std::vector<KeyVal<types::PeerMeta>> GetAllPeerMeta();
std::vector<KeyVal<types::PeerNet>> GetAllPeerNet();

struct CreatedRoom {
  Bytes roomId;  // set also on failure, once computed
  Status status;
};
// Creates (or renames and resets) the room with exactly these members (this node's own peer id
// first), stores its meta record and its members.
CreatedRoom CreateRoom(kv::Tx& tx, const types::RoomMeta& meta, const std::vector<Bytes>& members);

}  // namespace ferncask::core::db
