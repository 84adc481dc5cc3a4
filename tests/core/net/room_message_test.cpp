// Changes of room messages from another member: what is accepted, and bad input that is
// refused with its error and changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/net/net.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "support/web_fixture.h"
#include "types/net_room.h"

namespace ferncask::core::net {
namespace {

namespace dt = core::datetime;
using testsupport::TempNode;
using testsupport::WebSessions;

// Codes of the web pushes read back from the test connections: one for message changes, one for
// unread counts.
constexpr uint16_t kRoomMessageCode = 6;
constexpr uint16_t kRoomUnreadCode = 7;

// Sets up a node with two known peers and a room made with this node and member_ only, so
// outsider_ is known but not a member, plus two web sessions of which only session 0 follows the
// room.
class NetRoomMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    own_ = store::PeerId();
    // Both peers get a meta record so they exist under the peers bucket; only member_ joins the
    // room below.
    for (const Bytes* peer : {&member_, &outsider_}) {
      ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
        auto bucket = tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(*peer);
        if (!bucket) return bucket.error();
        return (*bucket)->Put(db::kPeerMetaKey, types::Encode(types::PeerMeta{.Name = "p"}));
      }));
    }
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      // CreateRoom returns the id and a status; room_ is set before the status is checked, and the
      // assertion stops the test if creation failed.
      auto made = db::CreateRoom(tx, {.Name = "room"}, {own_, member_});
      room_ = made.roomId;
      return made.status;
    }));
    // The hex form of the room id is the key web pushes use for the room.
    roomHex_ = util::HexEncode(room_);
    // Session 0 follows the room's chat without showing it.
    web_.web.sessions.Update(WebSessions::Id(0), [&](web::wsConn& s) { s.RoomChatSubscribe = room_; });
  }

  Status Handle(const Bytes& from, const types::Net_RoomMessage& record) {
    // Handlers take the encoded record, as the network delivers it, along with the sessions to
    // push changes to.
    return Fn_Net_RoomMessage(from, types::Encode(record), &web_.web.sessions);
  }

  // Every key and value of the room's messages and files.
  std::map<Bytes, Bytes> Snapshot() {
    // Each key is prefixed with the bucket name's first byte so messages and files share one map;
    // a missing bucket is skipped, and an entry without a value is stored as empty bytes.
    std::map<Bytes, Bytes> all;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      for (const uint8_t* name : {db::kMessagesBucket, db::kFilesBucket}) {
        auto bucket = db::BucketPath(tx, {db::kRoomsBucket, room_, db::Name(name, 1)});
        if (!bucket) continue;
        (void)(*bucket)->ForEach([&](kv::Bytes k, std::optional<kv::Bytes> v) {
          Bytes key{name[0]};
          key.insert(key.end(), k.begin(), k.end());
          all[key] = v ? Bytes(v->begin(), v->end()) : Bytes{};
          return Ok();
        });
      }
      return Ok();
    });
    return all;
  }

  // Returns a default RoomMessage when the id is absent, so an empty PeerId after a delete shows
  // the record is gone.
  types::RoomMessage Stored(const Bytes& id) {
    types::RoomMessage m;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      auto bucket = db::BucketPath(tx, {db::kRoomsBucket, room_, db::kMessagesBucket});
      if (!bucket) return bucket.error();
      if (auto v = (*bucket)->Get(id)) (void)types::Decode(*v, m);
      return Ok();
    });
    return m;
  }

  TempNode node_;
  WebSessions web_{2};
  Bytes own_, member_ = Bytes(32, 0xaa), outsider_ = Bytes(32, 0xbb), room_;
  std::string roomHex_;
};

TEST_F(NetRoomMessage, BadInputIsRefusedAndChangesNothing) {
  const Bytes id = dt::Index();
  // The member's first message exists before the snapshot, so cases can target an existing id.
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = id, .Text = "mine"}));
  // A message of this node's own, which the member may not change.
  const Bytes ownId = dt::Index();
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kRoomsBucket, room_, db::kMessagesBucket});
    if (!bucket) return bucket.error();
    return (*bucket)->Put(ownId, types::Encode(types::RoomMessage{.PeerId = own_, .Text = "ours"}));
  }));
  // Every refused case below must leave this snapshot identical.
  const auto before = Snapshot();
  // The first message sent an unread push to session 1; waiting for it and clearing all
  // connections keeps it out of the counts checked below.
  ASSERT_TRUE(web_.conns[1]->WaitFor(1));  // the unread announcement of the first message
  web_.ClearAll();

  struct Case {
    const char* name;
    Bytes from;
    types::Net_RoomMessage record;
    std::string error;
  };
  // A validation failure lists every failed field in one message, comma-separated, as the first
  // case shows with action 4, no room id and a 17-character reaction. 8388609 is 8 MiB plus one
  // byte, and 8 MiB itself is accepted later.
  const std::string v = "Net_RoomMessage validation failed: ";
  const std::vector<Case> cases = {
      {"everything wrong", member_, {.Ac = 4, .Id = id, .React = std::string(17, 'r')}, v + "action, room id, reaction"},
      {"no id", member_, {.Ac = 1, .RoomId = room_, .Text = "x"}, v + "message id"},
      {"long image name", member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .FileName = std::string(256, 'n'), .FileData = {1}}, v + "image name"},
      {"oversized image", member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .FileName = "a.png", .FileData = Bytes(8388609, 1)}, v + "image size"},
      {"outsider", outsider_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .Text = "hi"}, "peer is not participating in given room"},
      {"unknown room", member_, {.Ac = 1, .RoomId = Bytes(32, 1), .Id = dt::Index(), .Text = "hi"}, "we are not participating in given room"},
      {"existing id", member_, {.Ac = 1, .RoomId = room_, .Id = id, .Text = "again", .FileName = "b.png", .FileData = {9}}, "message already exists"},
      {"edit of another's", member_, {.Ac = 2, .RoomId = room_, .Id = ownId, .Text = "changed"}, "peer is not message author"},
      {"delete of another's", member_, {.Ac = 3, .RoomId = room_, .Id = ownId}, "peer is not message author"},
      {"edit of nothing", member_, {.Ac = 2, .RoomId = room_, .Id = dt::Index(), .Text = "t"}, "message doesn't exist"},
      {"react to nothing", member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .React = "+1"}, "message doesn't exist"},
      {"outsider edit", outsider_, {.Ac = 2, .RoomId = room_, .Id = id, .Text = "t"}, "peer is not participating in given room"},
  };
  for (const Case& c : cases) {
    Status st = Handle(c.from, c.record);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
  }
  // Garbage is a decoding error.
  for (const Bytes& garbage : {Bytes{0xc1}, Bytes{0x92, 0x01}, Bytes{0x81, 0xa1, 0x30, 0xa3, 'x', 'y', 'z'}}) {
    EXPECT_FALSE(Fn_Net_RoomMessage(member_, garbage, &web_.web.sessions));
  }
  EXPECT_EQ(Snapshot(), before);
  // Session 0 follows the room, so no push there shows no refused input reached the web side.
  EXPECT_EQ(web_.conns[0]->Count(), 0u);
  // The refused duplicate wrote no image.
  EXPECT_FALSE(std::filesystem::exists(node_.dir() + "/downloads/" +
                                       util::HexEncode(util::HashBytes(Bytes{9}))));
  // Nothing that matches no branch is an error.
  EXPECT_TRUE(Handle(member_, {.Ac = 2, .RoomId = room_, .Id = id}));
  // As with the edit above that carries no text, a file name without data matches no branch and
  // succeeds with no effect.
  EXPECT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .FileName = "only-a-name"}));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(NetRoomMessage, MemberCreatesEditsReactsAndDeletes) {
  const Bytes id = dt::Index();
  // A create that carries a reaction too: the message, then the reaction.
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = id, .Text = "hi", .React = "+1"}));
  auto stored = Stored(id);
  EXPECT_EQ(stored.PeerId, member_);
  EXPECT_EQ(stored.Text, "hi");
  ASSERT_EQ(stored.Reacts.size(), 1u);
  EXPECT_EQ(stored.Reacts[0].PeerIds, std::vector<Bytes>{member_});
  // A create with a reaction pushes twice: first the message without reactions, then with one.
  const auto pushed = web_.conns[0]->Records<types::WebDown_RoomMessage>(kRoomMessageCode);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].RoomId, roomHex_);
  EXPECT_TRUE(pushed[0].Data.at(util::HexEncode(id)).Reacts.empty());
  EXPECT_EQ(pushed[1].Data.at(util::HexEncode(id)).Reacts.size(), 1u);
  // Session 1 does not follow the room: it sees only the unread count.
  EXPECT_TRUE(web_.conns[1]->Records<types::WebDown_RoomMessage>(kRoomMessageCode).empty());
  // Session 1 does not follow the room; after one message its unread count for the room is 1.
  ASSERT_TRUE(web_.conns[1]->WaitFor(1));
  auto unread = web_.conns[1]->Records<types::WebDown_RoomUnread>(kRoomUnreadCode);
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(unread.back().Data.at(roomHex_).Count, 1u);

  ASSERT_TRUE(Handle(member_, {.Ac = 2, .RoomId = room_, .Id = id, .Text = "hello"}));
  EXPECT_EQ(Stored(id).Text, "hello");
  EXPECT_NE(Stored(id).Updated, 0u);
  // Action 3 with a reaction removes the member's reaction, not the message.
  ASSERT_TRUE(Handle(member_, {.Ac = 3, .RoomId = room_, .Id = id, .React = "+1"}));
  EXPECT_TRUE(Stored(id).Reacts.empty());

  // An image of exactly 8 MiB, dated by its message id.
  const Bytes pic = dt::ToIndex(dt::FromUnix(1700000000));
  // 8388608 bytes is exactly 8 MiB, at the limit; one byte more was refused above.
  const Bytes image(8388608, 0x5a);
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = pic, .FileName = "p.png", .FileData = image}));
  // File records are keyed by the content hash, and the downloaded file is named by its hex.
  const Bytes hash = util::HashBytes(image);
  types::RoomFile file;
  ASSERT_TRUE(db::Store()->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kRoomsBucket, room_, db::kFilesBucket});
    if (!bucket) return bucket.error();
    auto v = (*bucket)->Get(hash);
    if (!v) return Error("no file record");
    auto rest = types::Decode(*v, file);
    if (!rest) return rest.error();
    return Ok();
  }));
  // Created is taken from the message id's time, 1700000000, not the clock; Lifetime 7776000
  // seconds is 90 days.
  EXPECT_EQ(file, (types::RoomFile{.PeerId = member_, .Name = "p.png", .Size = image.size(), .Created = 1700000000,
                                   .Lifetime = 7776000, .Done = true, .MsgId = pic}));
  const std::string path = node_.dir() + "/downloads/" + util::HexEncode(hash);
  // The file may finish after the handler returns, so this polls up to 500 × 10 ms for its full
  // size.
  for (int i = 0; i < 500 && (!std::filesystem::exists(path) || std::filesystem::file_size(path) < image.size()); i++) {
    usleep(10000);
  }
  EXPECT_EQ(std::filesystem::file_size(path), image.size());
  // Only owner read and write may be set on the downloaded file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Action 3 without a reaction deletes the message, and the push names its hex id in Delete.
  ASSERT_TRUE(Handle(member_, {.Ac = 3, .RoomId = room_, .Id = id}));
  EXPECT_TRUE(Stored(id).PeerId.empty());
  EXPECT_EQ(web_.conns[0]->Records<types::WebDown_RoomMessage>(kRoomMessageCode).back().Delete, util::HexEncode(id));
}

TEST_F(NetRoomMessage, ANewMessageInARoomOnScreenResetsTheUnreadCount) {
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .Text = "one"}));
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .Text = "two"}));
  // With the room on screen in session 0, the next message must push an unread count of 0 to
  // session 1, not 3.
  web_.web.sessions.Update(WebSessions::Id(0), [&](web::wsConn& s) { s.RoomChatVisible = true; });
  // Drains the two unread pushes for the earlier messages before clearing.
  ASSERT_TRUE(web_.conns[1]->WaitFor(2));
  web_.ClearAll();
  ASSERT_TRUE(Handle(member_, {.Ac = 1, .RoomId = room_, .Id = dt::Index(), .Text = "three"}));
  ASSERT_TRUE(web_.conns[1]->WaitFor(1));
  auto unread = web_.conns[1]->Records<types::WebDown_RoomUnread>(kRoomUnreadCode);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].Data.at(roomHex_).Count, 0u);
}

}  // namespace
}  // namespace ferncask::core::net
