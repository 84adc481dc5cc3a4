/*
 * Carries out the peer action (code 2) of the web app. Fn_WebUp_Peer decodes the request and runs
 * create, rename, delete or list, taking the first whose fields are set. The three changes run in
 * one store update transaction and then send the resulting peer record to every web session. A
 * rename also updates the two-person room with the peer and sends it as code 5. A list goes only
 * to the asking connection, and only when its cache hash differs.
 */
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/protocol/protocol.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/contacts.h"
#include "core/web/rooms.h"
#include "types/web_room.h"

namespace ferncask::core::web {
namespace {

constexpr uint16_t kActionPeer = 2;
constexpr uint16_t kActionRoom = 5;
// Shared secrets must decode to exactly this many bytes.
constexpr size_t kSharedSecretSize = 32;

// Both id and secret arrive as hex. A secret of 31 or 33 bytes is refused before the store is
// touched.
Status CreatePeer(WebContext& web, const types::WebUp_Peer__Create& create) {
  auto peerId = util::HexDecode(create.Id);
  if (!peerId) return peerId.error();
  auto secret = util::HexDecode(create.SharedSecret);
  if (!secret) return secret.error();
  if (secret->size() != kSharedSecretSize) return Error("invalid shared secret");

  // Created is stored as Unix seconds, and FormatPeer turns it back into ISO text.
  const types::PeerMeta meta{.Name = create.Name, .Created = datetime::ToUnix(datetime::Now())};
  // A new peer starts at the highest protocol version this node speaks, with ProtocolUpgraded at
  // 0.
  const types::PeerNet net{.NetPort = create.NetPort,
                           .Ipv4Public = create.Ipv4Public,
                           .Ipv4Private = create.Ipv4Private,
                           .Ipv6Public = create.Ipv6Public,
                           .Ipv6Private = create.Ipv6Private,
                           .SharedSecret = *secret,
                           .ProtocolVersion = protocol::HighestVersion(),
                           .ProtocolUpgraded = 0};

  // Without an open store nothing is written and the error is returned.
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::WebDown_Peer down;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto peers = db::BucketPath(tx, {db::kPeersBucket});
    if (!peers) return peers.error();
    // An existing peer bucket is reused, so creating a known id overwrites its meta and net
    // records.
    if (auto peer = (*peers)->CreateBucketIfNotExists(*peerId); !peer) return peer.error();
    if (auto nested = db::CreateNestedBuckets(tx); !nested) return nested;
    // Looked up again: the nested-bucket pass may have touched the peers bucket.
    auto peer = db::BucketPath(tx, {db::kPeersBucket, *peerId});
    if (!peer) return peer.error();
    if (auto put = (*peer)->Put(db::kPeerMetaKey, types::Encode(meta)); !put) return put;
    if (auto put = (*peer)->Put(db::kPeerNetKey, types::Encode(net)); !put) return put;
    // down holds only the new peer, and it is sent to all sessions once the transaction has
    // returned success.
    FormatPeer(down, *peerId, meta);
    return Ok();
  });
  if (!st) return st;
  return SendParcelToAll(web.sessions, kActionPeer, down);
}

Status RenamePeer(WebContext& web, const types::WebUp_Peer__Update& update) {
  auto peerId = util::HexDecode(update.PeerId);
  if (!peerId) return peerId.error();
  // The two-person room's id is derived from this node's id together with the peer's id.
  const Bytes roomId = util::RoomId({store::PeerId(), *peerId}).id;

  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  types::WebDown_Peer downPeer;
  types::WebDown_Room downRoom;
  bool roomRenamed = false;
  auto st = store->Update([&](kv::Tx& tx) -> Status {
    auto peer = db::BucketPath(tx, {db::kPeersBucket, *peerId});
    if (!peer) return peer.error();
    // Without a meta record no name is written, and downPeer is sent with no entries.
    if (auto value = (*peer)->Get(db::kPeerMetaKey)) {
      types::PeerMeta meta;
      if (auto r = types::Decode(*value, meta); !r) return r.error();
      meta.Name = update.Name;
      if (auto put = (*peer)->Put(db::kPeerMetaKey, types::Encode(meta)); !put) return put;
      FormatPeer(downPeer, *peerId, meta);
    }

    // The two-person room with this peer carries the peer's name.
    auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
    // A missing room or room meta is not an error, and the peer rename still commits.
    if (!room) return Ok();
    auto value = (*room)->Get(db::kRoomMetaKey);
    if (!value) return Ok();
    types::RoomMeta roomMeta;
    if (auto r = types::Decode(*value, roomMeta); !r) return r.error();
    roomMeta.Name = update.Name;
    if (auto put = (*room)->Put(db::kRoomMetaKey, types::Encode(roomMeta)); !put) return put;
    FormatRoom(tx, downRoom, roomId, &roomMeta);
    roomRenamed = true;
    return Ok();
  });
  if (!st) return st;
  if (auto sent = SendParcelToAll(web.sessions, kActionPeer, downPeer); !sent) return sent;
  // The room record goes out only when a room meta was rewritten inside the transaction.
  if (roomRenamed) return SendParcelToAll(web.sessions, kActionRoom, downRoom);
  return Ok();
}

// The outcome of the deletion is not reported: every session gets the record, with "Delete"
// set only when the peer is gone.
Status DeletePeer(WebContext& web, const std::string& hexId) {
  types::WebDown_Peer down;
  if (kv::Db* store = db::Store(); store != nullptr) {
    auto st = store->Update([&](kv::Tx& tx) -> Status {
      auto peerId = util::HexDecode(hexId);
      if (!peerId) return peerId.error();
      auto peers = db::BucketPath(tx, {db::kPeersBucket});
      if (!peers) return peers.error();
      return (*peers)->DeleteBucket(*peerId);
    });
    // Delete carries the hex id exactly as the client sent it.
    if (st) down.Delete = hexId;
  }
  return SendParcelToAll(web.sessions, kActionPeer, down);
}

// The hash covers the formatted map. A client that sends back the H it last got receives nothing
// while no peer changed, and an empty known hash always gets the list.
Status ListPeers(const ConnPtr& conn, const types::CacheHash& known) {
  types::WebDown_Peer down;
  for (const auto& [peerId, meta] : db::GetAllPeerMeta()) FormatPeer(down, peerId, meta);
  down.H = hashany::Hash(down.Data);
  if (!known.empty() && known == down.H) return Ok();
  return SendParcelToOne(conn, kActionPeer, down);
}

}  // namespace

// Keyed by hex peer id, so a second call with the same id replaces that entry.
void FormatPeer(types::WebDown_Peer& down, const Bytes& peerId, const types::PeerMeta& meta) {
  down.Data[util::HexEncode(peerId)] = {.Name = meta.Name,
                                        .Created = datetime::ToISO(datetime::FromUnix(meta.Created))};
}

Status Fn_WebUp_Peer(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_Peer up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  // Create needs both Id and SharedSecret, or the next branch is tried. A request with none of
  // these fields set is a list.
  if (!up.Create.Id.empty() && !up.Create.SharedSecret.empty()) return CreatePeer(web, up.Create);
  if (!up.Update.PeerId.empty()) return RenamePeer(web, up.Update);
  if (!up.Delete.empty()) return DeletePeer(web, up.Delete);
  return ListPeers(conn, up.H);
}

}  // namespace ferncask::core::web
