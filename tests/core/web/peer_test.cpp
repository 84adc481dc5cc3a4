/*
 * Drives the peer web action, Fn_WebUp_Peer, through its Create, Update (rename), Delete and list
 * branches on a temporary node with two web sessions. Each test then reads the store directly to
 * see what was written, and each session's outbox to see what was pushed. Create, rename and
 * delete push a code-2 peer record to every session. A rename also pushes the code-5 record of the
 * room that holds this node and the peer. A plain list answers only the asker, and says nothing
 * when the asker's hash is current.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/protocol/protocol.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/contacts.h"
#include "support/web_fixture.h"
#include "types/web_room.h"

namespace ferncask::core::web {
namespace {

using testsupport::TempNode;
using testsupport::WebSessions;

const std::string kSecret(64, 'a');  // 32 bytes of 0xaa

// Every peer id here is 64 bytes of one fill value, so tests can tell peers apart by the fill
// alone.
Bytes PeerIdBytes(uint8_t fill) { return Bytes(64, fill); }

// Uppercases byte by byte. The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A Create request with fixed network fields. The secret defaults to 64 hex characters, which the
// handler stores as 32 bytes.
types::WebUp_Peer CreateRequest(const Bytes& peerId, const std::string& name,
                                const std::string& secret = kSecret) {
  types::WebUp_Peer up;
  up.Create = {.NetPort = 4100,
               .Ipv4Public = "203.0.113.7",
               .Ipv6Private = "fd00::7",
               .Name = name,
               .Id = util::HexEncode(peerId),
               .SharedSecret = secret};
  return up;
}

// Decodes the record at key in the bucket at path into out. It returns false when the path does
// not resolve, the key is absent or decoding fails, and it discards the transaction's status.
template <class R>
bool Read(std::initializer_list<db::Name> path, db::Name key, R& out) {
  bool found = false;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, path);
    if (!bucket) return Ok();
    auto value = (*bucket)->Get(key);
    found = value && types::Decode(*value, out);
    return Ok();
  });
  return found;
}

// A peer counts as existing when its bucket under the peers bucket resolves.
bool PeerExists(const Bytes& peerId) {
  bool found = false;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    found = db::BucketPath(tx, {db::kPeersBucket, peerId}).ok();
    return Ok();
  });
  return found;
}

// Writes bytes as given, without encoding, so tests can plant hand-made or undecodable records.
Status PutRaw(std::initializer_list<db::Name> path, const Bytes& key, const Bytes& value) {
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, path);
    if (!bucket) return bucket.error();
    return (*bucket)->Put(key, value);
  });
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.ok()); }

  // Every request is sent as session 0, so session 1 only ever sees pushes.
  Status Call(const types::WebUp_Peer& up) { return Fn_WebUp_Peer(s.web, s.Conn(0), types::Encode(up)); }

  TempNode node;
  WebSessions s;
};

TEST_F(PeerTest, CreateStoresPeerAndPushesEntryToAllSessions) {
  const Bytes id = PeerIdBytes(0x11);
  // Taken in whole seconds before the call, so the stored Created time must be at least this.
  const uint64_t before = datetime::ToUnix(datetime::Now());
  ASSERT_TRUE(Call(CreateRequest(id, "Alice")));

  types::PeerMeta meta;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerMetaKey, meta));
  EXPECT_EQ(meta.Name, "Alice");
  EXPECT_GE(meta.Created, before);
  types::PeerNet net;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerNetKey, net));
  // The hex secret is stored decoded, and the protocol version is set to the highest one known.
  EXPECT_EQ(net, (types::PeerNet{.NetPort = 4100,
                                 .Ipv4Public = "203.0.113.7",
                                 .Ipv6Private = "fd00::7",
                                 .SharedSecret = Bytes(32, 0xaa),
                                 .ProtocolVersion = protocol::HighestVersion()}));
  // Every peer bucket holds its replays and pings buckets.
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    EXPECT_TRUE(db::BucketPath(tx, {db::kPeersBucket, id, db::kReplaysBucket}));
    EXPECT_TRUE(db::BucketPath(tx, {db::kPeersBucket, id, db::kPingsBucket}));
    return Ok();
  });

  // Every session, the asker included, gets one record with no hash, which marks a push rather
  // than a list. Its only entry is keyed by the lowercase hex id.
  for (const auto& conn : s.conns) {
    auto pushed = conn->Records<types::WebDown_Peer>(2);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_TRUE(pushed[0].H.empty());
    ASSERT_EQ(pushed[0].Data.size(), 1u);
    const auto& entry = pushed[0].Data.at(util::HexEncode(id));
    EXPECT_EQ(entry.Name, "Alice");
    // Created is sent as ISO text of the stored whole-second Unix time.
    EXPECT_EQ(entry.Created, datetime::ToISO(datetime::FromUnix(meta.Created)));
  }
}

TEST_F(PeerTest, CreateRejectsBadSecretsAndIds) {
  const Bytes id = PeerIdBytes(0x12);
  struct Case {
    std::string name;
    types::WebUp_Peer up;
    std::string err;  // empty: any error
  };
  types::WebUp_Peer badId = CreateRequest(id, "x");
  badId.Create.Id = "zz";
  // 62 and 66 hex characters decode to 31 and 33 bytes; only 32 bytes pass, and any other length
  // gives "invalid shared secret". A non-hex secret of the right length and a non-hex id fail with
  // other errors.
  const Case cases[] = {
      {"31 bytes", CreateRequest(id, "x", std::string(62, 'a')), "invalid shared secret"},
      {"33 bytes", CreateRequest(id, "x", std::string(66, 'a')), "invalid shared secret"},
      {"secret not hex", CreateRequest(id, "x", std::string(63, 'a') + "g"), ""},
      {"id not hex", badId, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Call(c.up);
    ASSERT_FALSE(st);
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // Rejected requests leave no peer bucket behind and push nothing.
  EXPECT_FALSE(PeerExists(id));
  EXPECT_EQ(s.conns[0]->Count(), 0u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
}

TEST_F(PeerTest, CreateWithoutSecretFallsThroughToList) {
  ASSERT_TRUE(Call(CreateRequest(PeerIdBytes(0x13), "Old")));
  s.ClearAll();

  // With an empty secret the Create branch is not taken, and the request is answered as a list.
  types::WebUp_Peer up = CreateRequest(PeerIdBytes(0x14), "New", "");
  ASSERT_TRUE(Call(up));
  EXPECT_FALSE(PeerExists(PeerIdBytes(0x14)));
  // Answered as a list, to the asking session only.
  auto answers = s.conns[0]->Records<types::WebDown_Peer>(2);
  ASSERT_EQ(answers.size(), 1u);
  // A hash marks the answer as a list; it holds only the peer created earlier.
  EXPECT_FALSE(answers[0].H.empty());
  EXPECT_EQ(answers[0].Data.size(), 1u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
}

TEST_F(PeerTest, CreateOverExistingPeerReplacesRecordsAndKeepsReplaysAndPings) {
  const Bytes id = PeerIdBytes(0x15);
  ASSERT_TRUE(Call(CreateRequest(id, "First")));
  // The ping key is the current time index, read back after the second Create.
  const Bytes pingKey = datetime::Index();
  ASSERT_TRUE(PutRaw({db::kPeersBucket, id, db::kPingsBucket}, pingKey,
                     types::Encode(types::PeerPing{.Ok = true, .Latency = 9})));
  ASSERT_TRUE(PutRaw({db::kPeersBucket, id, db::kReplaysBucket}, Bytes{7}, Bytes{0x80}));

  // A second Create for the same id, with another secret, an empty IPv4 address and another port.
  types::WebUp_Peer again = CreateRequest(id, "Second", std::string(64, 'b'));
  again.Create.Ipv4Public = "";
  again.Create.NetPort = 4200;
  ASSERT_TRUE(Call(again));

  types::PeerMeta meta;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerMetaKey, meta));
  EXPECT_EQ(meta.Name, "Second");
  types::PeerNet net;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerNetKey, net));
  // The network record is replaced whole: the empty IPv4 address overwrites the old one, and the
  // secret is the new 32 bytes.
  EXPECT_EQ(net.NetPort, 4200);
  EXPECT_EQ(net.Ipv4Public, "");
  EXPECT_EQ(net.SharedSecret, Bytes(32, 0xbb));
  types::PeerPing ping;
  // The pings and replays buckets survive the second Create.
  ASSERT_TRUE(Read({db::kPeersBucket, id, db::kPingsBucket}, pingKey, ping));
  EXPECT_EQ(ping.Latency, 9u);
  bool replayKept = false;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    auto replays = db::BucketPath(tx, {db::kPeersBucket, id, db::kReplaysBucket});
    replayKept = replays && (*replays)->Get(Bytes{7}).has_value();
    return Ok();
  });
  EXPECT_TRUE(replayKept);
}

TEST_F(PeerTest, RenameRenamesPeerAndItsTwoPersonRoom) {
  const Bytes id = PeerIdBytes(0x16);
  ASSERT_TRUE(Call(CreateRequest(id, "Before")));
  Bytes roomId;
  // A room of this node and the peer, with a notification setting and an unread count that the
  // rename must keep.
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto room = db::CreateRoom(tx, {.Name = "Before", .Notification = 2, .UnreadCount = 4},
                               {store::PeerId(), id});
    roomId = room.roomId;
    return room.status;
  }));
  types::PeerMeta created;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerMetaKey, created));
  s.ClearAll();

  types::WebUp_Peer up;
  // The id is accepted in upper case and matched to the lowercase-keyed peer.
  up.Update = {.PeerId = Upper(util::HexEncode(id)), .Name = "After"};  // either case is accepted
  ASSERT_TRUE(Call(up));

  types::PeerMeta meta;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerMetaKey, meta));
  // Only the name changes; Created keeps its first value.
  EXPECT_EQ(meta, (types::PeerMeta{.Name = "After", .Created = created.Created}));
  types::RoomMeta roomMeta;
  ASSERT_TRUE(Read({db::kRoomsBucket, roomId}, db::kRoomMetaKey, roomMeta));
  // The room takes the peer's new name and keeps its notification setting and unread count.
  EXPECT_EQ(roomMeta, (types::RoomMeta{.Name = "After", .Notification = 2, .UnreadCount = 4}));

  // Every session gets the peer first, then the room.
  for (const auto& conn : s.conns) {
    auto parcels = conn->Parcels();
    ASSERT_EQ(parcels.size(), 2u);
    // Exactly two parcels arrive in order: code 2 for the peer, then code 5 for the room.
    EXPECT_EQ(parcels[0].Ac, 2);
    EXPECT_EQ(parcels[1].Ac, 5);
    auto peers = conn->Records<types::WebDown_Peer>(2);
    EXPECT_EQ(peers[0].Data.at(util::HexEncode(id)).Name, "After");
    auto rooms = conn->Records<types::WebDown_Room>(5);
    ASSERT_EQ(rooms[0].Data.count(util::HexEncode(roomId)), 1u);
    EXPECT_EQ(rooms[0].Data.at(util::HexEncode(roomId)).Name, "After");
  }
}

TEST_F(PeerTest, RenameWithoutRoomPushesOnlyThePeer) {
  const Bytes id = PeerIdBytes(0x17);
  ASSERT_TRUE(Call(CreateRequest(id, "Before")));
  s.ClearAll();
  types::WebUp_Peer up;
  up.Update = {.PeerId = util::HexEncode(id), .Name = "After"};
  ASSERT_TRUE(Call(up));
  for (const auto& conn : s.conns) {
    auto parcels = conn->Parcels();
    // With no room holding the peer, only the code-2 peer parcel is pushed.
    ASSERT_EQ(parcels.size(), 1u);
    EXPECT_EQ(parcels[0].Ac, 2);
  }
}

TEST_F(PeerTest, RenameUnknownPeerFailsAndPushesNothing) {
  types::WebUp_Peer up;
  up.Update = {.PeerId = util::HexEncode(PeerIdBytes(0x18)), .Name = "Nobody"};
  // An id with no peer fails, and so does text that is not hex; neither pushes anything.
  EXPECT_FALSE(Call(up));
  up.Update.PeerId = "not hex";
  EXPECT_FALSE(Call(up));
  EXPECT_EQ(s.conns[0]->Count(), 0u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
}

TEST_F(PeerTest, RenameOfRoomWithBrokenMetaFailsWholeChange) {
  const Bytes id = PeerIdBytes(0x19);
  ASSERT_TRUE(Call(CreateRequest(id, "Before")));
  Bytes roomId;
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto room = db::CreateRoom(tx, {.Name = "Before"}, {store::PeerId(), id});
    roomId = room.roomId;
    return room.status;
  }));
  // Overwrites the room's meta record with a byte the test expects not to decode.
  ASSERT_TRUE(PutRaw({db::kRoomsBucket, roomId}, Bytes(db::kRoomMetaKey, db::kRoomMetaKey + 1), Bytes{0xc1}));
  s.ClearAll();

  types::WebUp_Peer up;
  up.Update = {.PeerId = util::HexEncode(id), .Name = "After"};
  // The broken room meta fails the whole rename: the peer keeps its old name and nothing is
  // pushed.
  EXPECT_FALSE(Call(up));
  types::PeerMeta meta;
  ASSERT_TRUE(Read({db::kPeersBucket, id}, db::kPeerMetaKey, meta));
  EXPECT_EQ(meta.Name, "Before");
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

TEST_F(PeerTest, DeleteRemovesPeerAndAlwaysPushes) {
  const Bytes id = PeerIdBytes(0x1a);
  ASSERT_TRUE(Call(CreateRequest(id, "Gone")));
  s.ClearAll();

  types::WebUp_Peer up;
  // Delete carries the hex id of the peer to remove.
  up.Delete = util::HexEncode(id);
  ASSERT_TRUE(Call(up));
  EXPECT_FALSE(PeerExists(id));
  for (const auto& conn : s.conns) {
    auto pushed = conn->Records<types::WebDown_Peer>(2);
    ASSERT_EQ(pushed.size(), 1u);
    // The first delete pushes a record that carries only the Delete field to every session.
    EXPECT_EQ(pushed[0], (types::WebDown_Peer{.Delete = up.Delete}));
  }

  // Again, and with text that is not hexadecimal: still pushed, without "Delete", no error.
  for (const std::string& text : {util::HexEncode(id), std::string("xyz")}) {
    s.ClearAll();
    up.Delete = text;
    ASSERT_TRUE(Call(up));
    for (const auto& conn : s.conns) {
      auto pushed = conn->Records<types::WebDown_Peer>(2);
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0], types::WebDown_Peer{});
    }
  }
}

TEST_F(PeerTest, ListAnswersAskerUnlessItsHashIsCurrent) {
  const Bytes a = PeerIdBytes(0x1b), b = PeerIdBytes(0x1c);
  ASSERT_TRUE(Call(CreateRequest(a, "A")));
  ASSERT_TRUE(Call(CreateRequest(b, "B")));
  s.ClearAll();

  // An empty request asks for the list.
  ASSERT_TRUE(Call(types::WebUp_Peer{}));
  auto answers = s.conns[0]->Records<types::WebDown_Peer>(2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
  const types::WebDown_Peer& list = answers[0];
  ASSERT_EQ(list.Data.size(), 2u);
  EXPECT_EQ(list.Data.at(util::HexEncode(a)).Name, "A");
  EXPECT_EQ(list.Data.at(util::HexEncode(b)).Name, "B");
  // H is the 8-byte hashany hash of the Data map, so the client can send it back to skip a list it
  // already holds.
  EXPECT_EQ(list.H, hashany::Hash(list.Data));
  EXPECT_EQ(list.H.size(), 8u);

  s.ClearAll();
  // A matching hash gets no answer.
  ASSERT_TRUE(Call(types::WebUp_Peer{.H = list.H}));
  EXPECT_EQ(s.conns[0]->Count(), 0u);

  // A hash that does not match gets the full list again.
  ASSERT_TRUE(Call(types::WebUp_Peer{.H = Bytes(8, 0)}));
  EXPECT_EQ(s.conns[0]->Count(), 1u);
}

TEST_F(PeerTest, ListOfNoPeersHasNoHash) {
  ASSERT_TRUE(Call(types::WebUp_Peer{}));
  auto answers = s.conns[0]->Records<types::WebDown_Peer>(2);
  ASSERT_EQ(answers.size(), 1u);
  // With no peers the answer has neither entries nor a hash.
  EXPECT_EQ(answers[0], types::WebDown_Peer{});
}

TEST_F(PeerTest, WrongValueTypeFailsWithoutAnswer) {
  // {"Delete": 5}
  EXPECT_FALSE(Fn_WebUp_Peer(s.web, s.Conn(0), Bytes{0x81, 0xa6, 'D', 'e', 'l', 'e', 't', 'e', 0x05}));
  // A wrongly typed field fails the call before any answer is sent.
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

TEST(FormatPeer, WritesLowercaseIdNameAndWholeSecondCreated) {
  types::WebDown_Peer down;
  // FormatPeer adds one entry to the record passed in, keyed by the lowercase hex of the id bytes.
  FormatPeer(down, Bytes{0xAB, 0x01}, {.Name = "Zoe", .Created = 1700000000});
  ASSERT_EQ(down.Data.size(), 1u);
  const auto& entry = down.Data.at("ab01");
  EXPECT_EQ(entry.Name, "Zoe");
  EXPECT_EQ(entry.Created, datetime::ToISO(datetime::FromUnix(1700000000)));
  // Whole seconds are still written with a zero millisecond part.
  EXPECT_NE(entry.Created.find(".000"), std::string::npos);
  // An empty name is still written.
  FormatPeer(down, Bytes{0x02}, {});
  EXPECT_EQ(down.Data.at("02").Name, "");
}

}  // namespace
}  // namespace ferncask::core::web
