// The rooms action (code 5), the unread counts action (code 7) and the unread counter.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/rooms.h"
#include "support/web_fixture.h"

namespace ferncask::core::web {
namespace {

using testsupport::TempNode;
using testsupport::WebSessions;

Bytes PeerId(uint8_t fill) { return Bytes(64, fill); }
std::string Hex(const Bytes& b) { return util::HexEncode(b); }

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.ok()); }
  void TearDown() override {
    SetRoomNotifier(nullptr);
    WaitForRoomTasks();
  }

  Status Room(const types::WebUp_Room& up, int session = 0) {
    return Fn_WebUp_Room(ws.web, ws.Conn(session), types::Encode(up));
  }

  // A room of this node and the given peers, stored directly.
  Bytes MakeRoom(const std::vector<Bytes>& peers, types::RoomMeta meta = {.Name = "room"}) {
    std::vector<Bytes> members{store::PeerId()};
    members.insert(members.end(), peers.begin(), peers.end());
    Bytes id;
    EXPECT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto created = db::CreateRoom(tx, meta, members);
      id = created.roomId;
      return created.status;
    }));
    return id;
  }

  std::optional<types::RoomMeta> Meta(const Bytes& roomId) {
    std::optional<types::RoomMeta> out;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
      if (!room) return room.error();
      auto value = (*room)->Get(db::kRoomMetaKey);
      types::RoomMeta meta;
      if (value && types::Decode(*value, meta)) out = meta;
      return Ok();
    });
    return out;
  }

  void SetUnread(const Bytes& roomId, uint32_t count) {
    auto meta = Meta(roomId);
    ASSERT_TRUE(meta);
    meta->UnreadCount = count;
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
      if (!room) return room.error();
      return (*room)->Put(db::kRoomMetaKey, types::Encode(*meta));
    }));
  }

  // Stores `count` messages with ids one second apart and returns the ids in key order.
  std::vector<Bytes> AddMessages(const Bytes& roomId, int count) {
    std::vector<Bytes> ids;
    EXPECT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      auto messages = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
      if (!messages) return messages.error();
      for (int i = 0; i < count; i++) {
        Bytes id = datetime::ToIndexStable(datetime::FromUnixMilli(1'700'000'000'000 + i * 1000));
        types::RoomMessage m{.PeerId = store::PeerId(), .Text = "m" + std::to_string(i)};
        if (auto st = (*messages)->Put(id, types::Encode(m)); !st) return st;
        ids.push_back(id);
      }
      return Ok();
    }));
    return ids;
  }

  TempNode node;
  WebSessions ws{2};
};

TEST_F(RoomsTest, CreateSendsTheRoomToEverySessionAndRecreatingRenamesAndResets) {
  Bytes peer = PeerId(0x01);
  types::WebUp_Room up{.Create = {.PeerIds = {Hex(peer)}, .Name = "chat", .Notification = 1}};
  ASSERT_TRUE(Room(up));

  Bytes roomId = util::RoomId({store::PeerId(), peer}).id;
  std::vector<std::string> sorted{Hex(store::PeerId()), Hex(peer)};
  std::sort(sorted.begin(), sorted.end());
  for (int s = 0; s < 2; s++) {
    auto got = ws.conns[s]->Records<types::WebDown_Room>(5);
    ASSERT_EQ(got.size(), 1u) << "session " << s;
    EXPECT_TRUE(got[0].H.empty());
    ASSERT_EQ(got[0].Data.size(), 1u);
    const auto& entry = got[0].Data.at(Hex(roomId));
    EXPECT_EQ(entry.PeerIds, sorted);
    EXPECT_EQ(entry.Name, "chat");
    EXPECT_EQ(entry.Notification, 1);
  }

  SetUnread(roomId, 7);
  ws.ClearAll();
  up.Create.Name = "renamed";
  ASSERT_TRUE(Room(up));
  auto got = ws.conns[1]->Records<types::WebDown_Room>(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data.at(Hex(roomId)).Name, "renamed");
  EXPECT_EQ(Meta(roomId), (types::RoomMeta{.Name = "renamed", .Notification = 1, .UnreadCount = 0}));
}

TEST_F(RoomsTest, CreateFailsOnABadPeerIdAndStoresNothing) {
  types::WebUp_Room up{.Create = {.PeerIds = {Hex(PeerId(0x02)), "zz"}, .Name = "x"}};
  EXPECT_FALSE(Room(up));
  EXPECT_EQ(ws.conns[0]->Count() + ws.conns[1]->Count(), 0u);
  EXPECT_FALSE(Meta(util::RoomId({store::PeerId(), PeerId(0x02)}).id));
}

TEST_F(RoomsTest, BranchesFallThroughInOrder) {
  Bytes roomId = MakeRoom({PeerId(0x03)});

  // No peers: a list request, answered to the asking session only.
  ASSERT_TRUE(Room({.Create = {.Name = "ignored"}}, 1));
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
  auto list = ws.conns[1]->Records<types::WebDown_Room>(5);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].H.empty());
  EXPECT_EQ(list[0].Data.at(Hex(roomId)).Name, "room");
  ws.ClearAll();

  // A name over 128 bytes is not created; the update in the same parcel runs instead.
  types::WebUp_Room up{.Create = {.PeerIds = {Hex(PeerId(0x04))}, .Name = std::string(129, 'n')},
                       .Update = {.RoomId = Hex(roomId), .Name = "updated", .Notification = 2}};
  ASSERT_TRUE(Room(up));
  EXPECT_FALSE(Meta(util::RoomId({store::PeerId(), PeerId(0x04)}).id));
  EXPECT_EQ(Meta(roomId)->Name, "updated");
  ASSERT_EQ(ws.conns[0]->Records<types::WebDown_Room>(5).size(), 1u);

  // Exactly 128 bytes is still a create.
  up.Create.Name = std::string(128, 'n');
  ASSERT_TRUE(Room(up));
  EXPECT_EQ(Meta(util::RoomId({store::PeerId(), PeerId(0x04)}).id)->Name, up.Create.Name);
}

TEST_F(RoomsTest, UpdateSetsNameAndLevelAndKeepsTheCount) {
  Bytes roomId = MakeRoom({PeerId(0x05)}, {.Name = "old", .Notification = 1, .UnreadCount = 3});
  ASSERT_TRUE(Room({.Update = {.RoomId = Hex(roomId), .Name = "", .Notification = 2}}));
  EXPECT_EQ(Meta(roomId), (types::RoomMeta{.Name = "", .Notification = 2, .UnreadCount = 3}));
  for (auto& conn : ws.conns) {
    auto got = conn->Records<types::WebDown_Room>(5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Data.at(Hex(roomId)).Notification, 2);
  }

  Bytes missing(32, 0xee);
  auto st = Room({.Update = {.RoomId = Hex(missing), .Name = "x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bucket path reached nil segment");
  EXPECT_EQ(ws.conns[0]->Records<types::WebDown_Room>(5).size(), 1u);
}

TEST_F(RoomsTest, ListAnswersOnlyWhenTheCacheHashDiffers) {
  MakeRoom({PeerId(0x06)});
  ASSERT_TRUE(Room({}));
  auto first = ws.conns[0]->Records<types::WebDown_Room>(5);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Data.size(), 1u);
  EXPECT_EQ(ws.conns[1]->Count(), 0u);

  ASSERT_TRUE(Room({.H = first[0].H}));
  EXPECT_EQ(ws.conns[0]->Count(), 1u);

  MakeRoom({PeerId(0x07)});
  ASSERT_TRUE(Room({.H = first[0].H}));
  auto second = ws.conns[0]->Records<types::WebDown_Room>(5);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].Data.size(), 2u);
  EXPECT_NE(second[1].H, first[0].H);
}

TEST_F(RoomsTest, DeleteRemovesTheRoomAndEchoesTheIdAsSent) {
  Bytes roomId = MakeRoom({PeerId(0x08)});
  AddMessages(roomId, 2);
  std::string upper = Hex(roomId);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  ASSERT_TRUE(Room({.Delete = upper}));
  EXPECT_FALSE(Meta(roomId));
  for (auto& conn : ws.conns) {
    auto got = conn->Records<types::WebDown_Room>(5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Delete, upper);
    EXPECT_TRUE(got[0].Data.empty());
  }

  ws.ClearAll();
  EXPECT_FALSE(Room({.Delete = upper}));  // gone already
  EXPECT_FALSE(Room({.Delete = "not hex"}));
  EXPECT_EQ(ws.conns[0]->Count() + ws.conns[1]->Count(), 0u);
}

TEST_F(RoomsTest, UnreadEntriesPointAtTheOldestUnreadAndTheNewestMessage) {
  Bytes ten = MakeRoom({PeerId(0x09)}, {.Name = "ten", .UnreadCount = 3});
  std::vector<Bytes> ids = AddMessages(ten, 10);
  Bytes over = MakeRoom({PeerId(0x0a)}, {.Name = "over", .UnreadCount = 12});
  std::vector<Bytes> overIds = AddMessages(over, 10);
  Bytes empty = MakeRoom({PeerId(0x0b)}, {.Name = "empty"});

  ASSERT_TRUE(Fn_WebUp_RoomUnread(ws.web, ws.Conn(1)));
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
  auto got = ws.conns[1]->Records<types::WebDown_RoomUnread>(7);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Data.size(), 3u);
  EXPECT_EQ(got[0].Data.at(Hex(ten)),
            (types::WebDown_RoomUnread__Data{.Count = 3, .Id = Hex(ids[7]), .Recent = Hex(ids[9])}));
  EXPECT_EQ(got[0].Data.at(Hex(over)),
            (types::WebDown_RoomUnread__Data{.Count = 12, .Id = "", .Recent = Hex(overIds[9])}));
  EXPECT_EQ(got[0].Data.at(Hex(empty)), types::WebDown_RoomUnread__Data{});

  // Count equal to the number of messages reaches the oldest one.
  SetUnread(ten, 10);
  ws.ClearAll();
  ASSERT_TRUE(Fn_WebUp_RoomUnread(ws.web, ws.Conn(0)));
  EXPECT_EQ(ws.conns[0]->Records<types::WebDown_RoomUnread>(7)[0].Data.at(Hex(ten)).Id, Hex(ids[0]));
}

TEST_F(RoomsTest, DoRoomUnreadCountsAnnouncesAndNotifiesRoomsWithNotificationsOn) {
  std::mutex mu;
  std::vector<std::pair<Bytes, types::RoomMeta>> notified;
  SetRoomNotifier([&](Sessions&, const Bytes& roomId, const types::RoomMeta& meta) {
    std::lock_guard lock(mu);
    notified.emplace_back(roomId, meta);
  });

  Bytes on = MakeRoom({PeerId(0x0c)}, {.Name = "on", .Notification = 1});
  std::vector<Bytes> ids = AddMessages(on, 2);
  Bytes off = MakeRoom({PeerId(0x0d)}, {.Name = "off", .Notification = 2});

  DoRoomUnread(ws.web.sessions, on, true);
  DoRoomUnread(ws.web.sessions, on, true);
  EXPECT_EQ(Meta(on)->UnreadCount, 2u);
  for (auto& conn : ws.conns) {
    auto got = conn->Records<types::WebDown_RoomUnread>(7);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[1].Data.size(), 1u);
    EXPECT_EQ(got[1].Data.at(Hex(on)),
              (types::WebDown_RoomUnread__Data{.Count = 2, .Id = Hex(ids[0]), .Recent = Hex(ids[1])}));
  }
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[1].first, on);
  EXPECT_EQ(notified[1].second.UnreadCount, 2u);

  // Notifications off: counted and announced, nobody notified.
  ws.ClearAll();
  DoRoomUnread(ws.web.sessions, off, true);
  EXPECT_EQ(Meta(off)->UnreadCount, 1u);
  EXPECT_EQ(ws.conns[0]->Records<types::WebDown_RoomUnread>(7).size(), 1u);
  EXPECT_EQ(notified.size(), 2u);

  // Clearing announces a count of zero and notifies, so devices withdraw the notification.
  ws.ClearAll();
  DoRoomUnread(ws.web.sessions, on, false);
  EXPECT_EQ(Meta(on)->UnreadCount, 0u);
  auto cleared = ws.conns[0]->Records<types::WebDown_RoomUnread>(7);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].Data.at(Hex(on)).Count, 0u);
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[2].second.UnreadCount, 0u);

  // Clearing a count that is zero, or a room that does not exist, does nothing.
  ws.ClearAll();
  DoRoomUnread(ws.web.sessions, on, false);
  DoRoomUnread(ws.web.sessions, Bytes(32, 0x77), true);
  EXPECT_EQ(ws.conns[0]->Count() + ws.conns[1]->Count(), 0u);
  EXPECT_EQ(notified.size(), 3u);
}

}  // namespace
}  // namespace ferncask::core::web
