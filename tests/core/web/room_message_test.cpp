// The room message action (code 6) and the message and file formatters.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/datadir/datadir.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/rooms.h"
#include "support/web_fixture.h"
#include "types/net_parcel.h"
#include "types/net_room.h"

namespace ferncask::core::web {
namespace {

using testsupport::TempNode;
using testsupport::WebSessions;

// Lowercase hex, the form the web records use for ids.
std::string Hex(const Bytes& b) { return util::HexEncode(b); }

// Uppercases ASCII so tests can show that ids are accepted in either case.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A three-member room of this node, member A and member B. Sessions 0 and 1 follow its chat, and
// session 2 follows another room, so tests can tell followers from the rest.
class RoomMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.ok());
    // Member A has a network record with an address nobody listens on, so what is handed to the
    // room delivery ends up in its replay queue; member B has none.
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      // Member A gets a peer bucket, a replays bucket and a network record, so room deliveries to
      // it land in its replay queue, where Handed reads them back.
      auto peers = tx.CreateBucketIfNotExists(kv::Bytes(db::kPeersBucket));
      if (!peers) return peers.error();
      auto peer = (*peers)->CreateBucketIfNotExists(kv::Bytes(memberA));
      if (!peer) return peer.error();
      if (auto b = (*peer)->CreateBucketIfNotExists(kv::Bytes(db::kReplaysBucket)); !b) return b.error();
      // Port 1 on the loopback address.
      types::PeerNet net{.NetPort = 1, .Ip = "127.0.0.1"};
      if (auto st = (*peer)->Put(db::kPeerNetKey, types::Encode(net)); !st) return st;
      // Creates the room inside the same transaction; its status ends the update, so a failure
      // aborts SetUp.
      auto created = db::CreateRoom(tx, {.Name = "three"}, {store::PeerId(), memberA, memberB});
      roomId = created.roomId;
      return created.status;
    }));
    // Sessions 0 and 1 follow this room's chat.
    for (int s = 0; s < 2; s++) {
      ws.web.sessions.Update(WebSessions::Id(s), [&](wsConn& c) { c.RoomChatSubscribe = roomId; });
    }
    // Session 2 follows a room id that does not exist, so chat pushes for this room skip it.
    ws.web.sessions.Update(WebSessions::Id(2), [&](wsConn& c) { c.RoomChatSubscribe = Bytes(32, 0x42); });
  }
  // Waits for background room work, so none of it outlives the fixture's node and sessions.
  void TearDown() override { WaitForRoomTasks(); }

  Status Message(types::WebUp_RoomMessage up, int session = 0) {
    // An empty RoomId means the fixture's room; tests that set RoomId target another room or bad
    // text.
    if (up.RoomId.empty()) up.RoomId = Hex(roomId);
    return Fn_WebUp_RoomMessage(ws.web, ws.Conn(session), WebSessions::Id(session), types::Encode(up));
  }

  // The net room messages handed to the room delivery so far, as queued for member A.
  std::vector<types::Net_RoomMessage> Handed() {
    // Hand-offs run on their own tasks, so this waits first. Each replay must decode through the
    // parcel to a room message, and the parcel action must be 2. Results come in replay key order.
    WaitForRoomTasks();
    std::vector<types::Net_RoomMessage> out;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      auto replays = db::BucketPath(tx, {db::kPeersBucket, memberA, db::kReplaysBucket});
      if (!replays) return replays.error();
      return (*replays)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> value) -> Status {
        types::PeerReplay replay;
        types::Net_Parcel parcel;
        types::Net_RoomMessage message;
        EXPECT_TRUE(value && types::Decode(*value, replay) && types::Decode(replay.Parcel, parcel) &&
                    types::Decode(parcel.Pl, message));
        EXPECT_EQ(parcel.Ac, 2);
        out.push_back(message);
        return Ok();
      });
    });
    return out;
  }

  void Put(const Bytes& id, const types::RoomMessage& message) {
    ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
      // Writes a message straight into the room's messages bucket, without the action or any push.
      auto messages = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
      if (!messages) return messages.error();
      return (*messages)->Put(id, types::Encode(message));
    }));
  }

  // Returns nullopt when the message is absent or does not decode.
  std::optional<types::RoomMessage> Stored(const Bytes& id) {
    std::optional<types::RoomMessage> out;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      auto messages = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
      if (!messages) return messages.error();
      types::RoomMessage m;
      if (auto v = (*messages)->Get(id); v && types::Decode(*v, m)) out = m;
      return Ok();
    });
    return out;
  }

  // Stores `count` messages of this node, one second apart, and returns their ids in key order.
  std::vector<Bytes> AddMessages(int count) {
    std::vector<Bytes> ids;
    for (int i = 0; i < count; i++) {
      // Keys 1000 ms apart from a fixed instant. Key order is therefore creation order, and a
      // message's index in ids is its age rank.
      Bytes id = datetime::ToIndexStable(datetime::FromUnixMilli(1'700'000'000'000 + i * 1000));
      Put(id, {.PeerId = store::PeerId(), .Text = "m" + std::to_string(i)});
      ids.push_back(id);
    }
    return ids;
  }

  // The only entry of the only message record the session received.
  std::pair<std::string, types::WebDown_RoomMessage__Data> OnlyEntry(int session) {
    // Code 6 is the room message record. On any count other than one, the test fails and gets an
    // empty pair back.
    auto got = ws.conns[session]->Records<types::WebDown_RoomMessage>(6);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1 || got[0].Data.size() != 1) {
      ADD_FAILURE() << "expected one entry";
      return {};
    }
    // Every message record names its room in lowercase hex.
    EXPECT_EQ(got[0].RoomId, Hex(roomId));
    return *got[0].Data.begin();
  }

  TempNode node;
  // Three sessions: two following this room and one following another.
  WebSessions ws{3};
  Bytes memberA = Bytes(64, 0xa1);
  Bytes memberB = Bytes(64, 0xb2);
  Bytes roomId;
};

TEST_F(RoomMessageTest, CreateStoresPushesToFollowersAndHandsOnToTheRoom) {
  ASSERT_TRUE(Message({.Create = {.Text = "hi"}}));

  // The sender's own session gets the new entry too.
  auto [idHex, entry] = OnlyEntry(0);
  EXPECT_EQ(entry, (types::WebDown_RoomMessage__Data{.PeerId = Hex(store::PeerId()), .Text = "hi"}));
  // The follower sees the same message id as the sender.
  EXPECT_EQ(OnlyEntry(1).first, idHex);
  EXPECT_EQ(ws.conns[2]->Count(), 0u);  // follows another room

  auto id = util::HexDecode(idHex);
  ASSERT_TRUE(id);
  // The id is a time index of the server's creation time, which must be within five seconds of
  // now.
  ASSERT_EQ(id->size(), datetime::kIndexSize);
  auto age = datetime::Now().Diff(datetime::FromUnixMsByte(*id));
  EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(5));
  EXPECT_EQ(Stored(*id), (types::RoomMessage{.PeerId = store::PeerId(), .Text = "hi"}));

  auto handed = Handed();
  ASSERT_EQ(handed.size(), 1u);
  // Create is handed on with action 1. It carries the room, the id and the text; fields not listed
  // stay at their defaults.
  EXPECT_EQ(handed[0], (types::Net_RoomMessage{.Ac = 1, .RoomId = roomId, .Id = *id, .Text = "hi"}));
}

TEST_F(RoomMessageTest, CreateNeedsTextOrBothFileNameAndData) {
  // A name without data, data without a name, or a reply id alone: none of these is a message.
  const types::WebUp_RoomMessage__Create cases[] = {
      {.FileName = "a.png"},
      {.FileData = {1, 2, 3}},
      {.ReplyId = "00"},
  };
  for (const auto& create : cases) {
    // The call succeeds, yet nothing is stored, pushed, handed on or written to downloads.
    EXPECT_TRUE(Message({.Create = create}));
  }
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
  EXPECT_TRUE(Handed().empty());
  EXPECT_FALSE(std::filesystem::exists(*datadir::Path({"downloads", Hex(util::HashBytes(Bytes{1, 2, 3}))})));
}

// Validation collects every failed rule into one error, joined by commas in a fixed order.
TEST_F(RoomMessageTest, ValidationNamesEveryBrokenRule) {
  const struct {
    types::WebUp_RoomMessage up;
    std::string error;
  } cases[] = {
      {{.RoomId = Hex(roomId), .Create = {.FileName = "big.bin", .FileData = Bytes(8388609, 0)}},
       "WebUp_RoomMessage validation failed: image size"},
      {{.RoomId = "", .React = {.Id = "00", .Text = std::string(20, 'r')}},
       "WebUp_RoomMessage validation failed: room id, reaction"},
      {{.RoomId = Hex(roomId), .Create = {.Text = "x", .FileName = std::string(256, 'n')}},
       "WebUp_RoomMessage validation failed: image name"},
  };
  for (const auto& c : cases) {
    auto st = Fn_WebUp_RoomMessage(ws.web, ws.Conn(0), WebSessions::Id(0), types::Encode(c.up));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
  // Exactly 8 MiB is accepted.
  EXPECT_TRUE(Message({.Create = {.FileName = "big.bin", .FileData = Bytes(8388608, 1)}}));
}

TEST_F(RoomMessageTest, CreateInUnknownRoomFails) {
  auto st = Message({.RoomId = Hex(Bytes(32, 0x55)), .Create = {.Text = "hi"}});
  ASSERT_FALSE(st);
  // An unknown room fails when its bucket path does not resolve, and that error text is returned
  // as is.
  EXPECT_EQ(st.error().text(), "bucket path reached nil segment");
  // A non-hex room id fails too; neither call stores, pushes or hands on anything.
  EXPECT_FALSE(Message({.RoomId = "xyz", .Create = {.Text = "hi"}}));
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
  EXPECT_TRUE(Handed().empty());
}

TEST_F(RoomMessageTest, CreateWithEmbeddedFile) {
  // Session 2 now also watches this room's file list, while still following another room's chat.
  ws.web.sessions.Update(WebSessions::Id(2), [&](wsConn& c) { c.RoomFileSubscribe = roomId; });
  Bytes data{0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5};
  Bytes hash = util::HashBytes(data);
  ASSERT_TRUE(Message({.Create = {.FileName = "photo.jpg", .FileData = data}}));

  auto [idHex, entry] = OnlyEntry(0);
  // The file id is the hex hash of the file's bytes, so equal data gives an equal id.
  EXPECT_EQ(entry.FileId, Hex(hash));
  EXPECT_EQ(entry.FileName, "photo.jpg");
  // The MIME type comes from the file name's extension.
  EXPECT_EQ(entry.FileMime, "image/jpeg");
  EXPECT_EQ(entry.FileSize, data.size());
  // A file message needs no text.
  EXPECT_EQ(entry.Text, "");

  // The file list of the room's watchers gets the file, tied to its message.
  auto files = ws.conns[2]->Records<types::WebDown_RoomFile>(10);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].RoomId, Hex(roomId));
  const auto& file = files[0].Data.at(Hex(hash));
  EXPECT_EQ(file.MsgId, idHex);
  EXPECT_EQ(file.PeerId, Hex(store::PeerId()));
  EXPECT_EQ(file.Size, data.size());
  // Done is set at once, because the bytes came with the message.
  EXPECT_TRUE(file.Done);
  EXPECT_EQ(ws.conns[0]->Records<types::WebDown_RoomFile>(10).size(), 0u);

  // Stored record: created at the message's time, 90 days to live.
  Bytes id = *util::HexDecode(idHex);
  types::RoomFile stored;
  ASSERT_TRUE(db::Store()->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kFilesBucket});
    if (!bucket) return bucket.error();
    auto value = (*bucket)->Get(hash);
    if (!value) return Error("no record");
    return types::Decode(*value, stored) ? Ok() : Status(Error("undecodable"));
  }));
  // Created is the message id's time in whole seconds. Lifetime is 90 days of 86400 seconds, which
  // is 7776000.
  EXPECT_EQ(stored, (types::RoomFile{.PeerId = store::PeerId(), .Name = "photo.jpg", .Size = data.size(),
                                     .Created = datetime::ToUnix(datetime::FromUnixMsByte(id)),
                                     .Lifetime = 7776000, .Done = true, .MsgId = id}));

  auto handed = Handed();  // also waits for the file to be written
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].FileName, "photo.jpg");
  // The hand-off carries the file's name and its full bytes.
  EXPECT_EQ(handed[0].FileData, data);

  // The file is stored under downloads, named by the hex hash.
  std::string path = *datadir::Path({"downloads", Hex(hash)});
  std::ifstream in(path, std::ios::binary);
  Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left behind.
  size_t count = 0;
  // One entry in downloads means the file alone is left, with nothing else created beside it.
  for (const auto& e : std::filesystem::directory_iterator(*datadir::Path({"downloads"}))) {
    (void)e;
    count++;
  }
  EXPECT_EQ(count, 1u);
}

TEST_F(RoomMessageTest, RepliesShowTheStartOfTheAnsweredMessage) {
  Bytes answered = datetime::ToIndex(datetime::FromUnixMilli(1'600'000'000'000));
  std::string longText = std::string(163, 'a') + "\xc3\xa9" + std::string(35, 'b');  // 200 bytes
  Put(answered, {.PeerId = memberB, .Text = longText});

  // The reply id is accepted in upper case and echoed back in lowercase.
  ASSERT_TRUE(Message({.Create = {.Text = "re", .ReplyId = Upper(Hex(answered))}}));
  auto [idHex, entry] = OnlyEntry(0);
  EXPECT_EQ(entry.ReplyId, Hex(answered));
  // The entry shows who wrote the answered message and the start of its text.
  EXPECT_EQ(entry.ReplyPeerId, Hex(memberB));
  EXPECT_EQ(entry.ReplyText, longText.substr(0, 164));
  // The hand-off carries the reply id as raw bytes.
  EXPECT_EQ(Handed().at(0).ReplyId, answered);

  // An answer to a message that is gone shows no reply.
  ws.ClearAll();
  Bytes gone = datetime::ToIndex(datetime::FromUnixMilli(1'500'000'000'000));
  // The answered message does not exist, so the entry shows no reply.
  ASSERT_TRUE(Message({.Create = {.Text = "re2", .ReplyId = Hex(gone)}}));
  auto second = OnlyEntry(0).second;
  EXPECT_EQ(second.ReplyId, "");
  EXPECT_EQ(second.ReplyText, "");
  // The stored message still keeps the reply id; only the pushed entry leaves it out.
  EXPECT_EQ(Stored(*util::HexDecode(OnlyEntry(1).first))->ReplyId, gone);

  // A reply id that is not hex fails the call.
  EXPECT_FALSE(Message({.Create = {.Text = "re3", .ReplyId = "q"}}));
}

TEST_F(RoomMessageTest, UpdateReplacesTextAndMarksTheEdit) {
  auto ids = AddMessages(1);
  // An id with no message fails with "message doesn't exist" and pushes nothing.
  auto st = Message({.Update = {.Id = Hex(Bytes(9, 0x01)), .Text = "new"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message doesn't exist");
  EXPECT_EQ(ws.conns[0]->Count(), 0u);

  // Taken in whole seconds before the edit, so Updated must be at least this.
  uint64_t before = datetime::ToUnix(datetime::Now());
  ASSERT_TRUE(Message({.Update = {.Id = Hex(ids[0]), .Text = "new"}}));
  auto stored = Stored(ids[0]);
  EXPECT_EQ(stored->Text, "new");
  EXPECT_GE(stored->Updated, before);
  auto entry = OnlyEntry(0).second;
  EXPECT_EQ(entry.Text, "new");
  // Updated is pushed as ISO text of the stored seconds.
  EXPECT_EQ(entry.Updated, datetime::ToISO(datetime::FromUnix(stored->Updated)));

  auto handed = Handed();
  ASSERT_EQ(handed.size(), 1u);
  // An edit is handed on with action 2 and the new text.
  EXPECT_EQ(handed[0], (types::Net_RoomMessage{.Ac = 2, .RoomId = roomId, .Id = ids[0], .Text = "new"}));
}

TEST_F(RoomMessageTest, DeleteTellsPeersOnlyAboutOwnMessages) {
  Bytes own = datetime::ToIndex(datetime::FromUnixMilli(1'600'000'000'000));
  Bytes theirs = datetime::ToIndex(datetime::FromUnixMilli(1'600'000'001'000));
  Put(own, {.PeerId = store::PeerId(), .Text = "mine"});
  Put(theirs, {.PeerId = memberA, .Text = "theirs"});

  // Removing another member's message is pushed to followers as a Delete with no entries. It is
  // removed from the store and not handed on to the room.
  ASSERT_TRUE(Message({.Delete = Upper(Hex(theirs))}));
  auto got = ws.conns[1]->Records<types::WebDown_RoomMessage>(6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Delete, Hex(theirs));
  EXPECT_TRUE(got[0].Data.empty());
  EXPECT_FALSE(Stored(theirs));
  EXPECT_TRUE(Handed().empty());

  // Removing this node's own message is handed on with action 3 and only the id.
  ASSERT_TRUE(Message({.Delete = Hex(own)}));
  EXPECT_FALSE(Stored(own));
  auto handed = Handed();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (types::Net_RoomMessage{.Ac = 3, .RoomId = roomId, .Id = own}));

  // A second delete of the same id fails, since the message is gone.
  auto st = Message({.Delete = Hex(own)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message doesn't exist");
}

TEST_F(RoomMessageTest, ReactTogglesThisNodesReaction) {
  auto ids = AddMessages(1);
  // The message is member A's and already has member B's "+1" reaction.
  Put(ids[0], {.PeerId = memberA, .Text = "x", .Reacts = {{.PeerIds = {memberB}, .Text = "+1"}}});

  // Each hand-off is checked before the next, as they run on tasks of their own.
  ASSERT_TRUE(Message({.React = {.Id = Hex(ids[0]), .Text = "ok"}}));
  auto handed = Handed();
  ASSERT_EQ(handed.size(), 1u);
  // A new reaction is handed on with action 1 and its text.
  EXPECT_EQ(handed[0], (types::Net_RoomMessage{.Ac = 1, .RoomId = roomId, .Id = ids[0], .React = "ok"}));
  // Joining the existing "+1" adds this node after member B.
  ASSERT_TRUE(Message({.React = {.Id = Hex(ids[0]), .Text = "+1"}}));
  ASSERT_EQ(Handed().size(), 2u);
  auto got = ws.conns[0]->Records<types::WebDown_RoomMessage>(6);
  ASSERT_EQ(got.size(), 2u);
  using R = types::WebDown_RoomMessage__Data__Reacts;
  // Existing reactions keep their order and new texts come after them; within a reaction, ids are
  // listed in the order they were added.
  EXPECT_EQ(got[1].Data.at(Hex(ids[0])).Reacts,
            (std::vector<R>{{.PeerIds = {Hex(memberB), Hex(store::PeerId())}, .Text = "+1"},
                            {.PeerIds = {Hex(store::PeerId())}, .Text = "ok"}}));

  // The second toggle removes the reaction, and the entry with it when nobody else gave it.
  ASSERT_TRUE(Message({.React = {.Id = Hex(ids[0]), .Text = "ok"}}));
  // Toggling "ok" again removes it. Nobody else had given it, so its entry is dropped and only
  // "+1" remains.
  EXPECT_EQ(Stored(ids[0])->Reacts,
            (std::vector<types::RoomMessage__Reacts>{{.PeerIds = {memberB, store::PeerId()}, .Text = "+1"}}));

  handed = Handed();
  ASSERT_EQ(handed.size(), 3u);
  // The removal is handed on with action 3 and the reaction text.
  EXPECT_EQ(handed[2].Ac, 3);
  EXPECT_EQ(handed[2].React, "ok");

  // A reaction to a message that does not exist fails.
  EXPECT_FALSE(Message({.React = {.Id = Hex(Bytes(9, 0)), .Text = "ok"}}));
}

TEST_F(RoomMessageTest, ReadingPagesOfHistory) {
  auto ids = AddMessages(100);
  auto keys = [](const types::WebDown_RoomMessage& down) {
    std::vector<std::string> out;
    for (const auto& [k, v] : down.Data) out.push_back(k);
    return out;
  };
  auto hexes = [&](size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; i++) out.push_back(Hex(ids[i]));
    return out;
  };

  // Seven requests from session 2, answered in order, so got[i] answers the i-th request.
  ASSERT_TRUE(Message({.GetRecent = 15}, 2));
  ASSERT_TRUE(Message({.GetAfterIndex = Hex(ids[85])}, 2));
  ASSERT_TRUE(Message({.GetAfterIndex = Hex(ids[10])}, 2));  // fewer than a page left
  ASSERT_TRUE(Message({.GetAfterIndex = "ff"}, 2));          // after every message
  ASSERT_TRUE(Message({.GetRange = {.Start = Hex(ids[10]), .End = Hex(ids[20])}}, 2));
  ASSERT_TRUE(Message({.GetRange = {.Start = Hex(ids[95]), .End = Hex(ids[95]) + "00"}}, 2));
  ASSERT_TRUE(Message({.GetRecent = 500}, 2));

  auto got = ws.conns[2]->Records<types::WebDown_RoomMessage>(6);
  ASSERT_EQ(got.size(), 7u);
  // The 15 newest, ids 85 to 99, with Clear set so the client replaces what it shows.
  EXPECT_EQ(keys(got[0]), hexes(85, 100));
  EXPECT_TRUE(got[0].Clear);
  EXPECT_EQ(got[0].Data.at(Hex(ids[99])).Text, "m99");
  // The page before ids[85] holds the 25 older messages, 60 to 84, without Clear.
  EXPECT_EQ(keys(got[1]), hexes(60, 85));
  EXPECT_FALSE(got[1].Clear);
  // Only ten messages are older than ids[10], so the page is short.
  EXPECT_EQ(keys(got[2]), hexes(0, 10));
  // An empty page still names the room.
  EXPECT_TRUE(got[3].Data.empty());
  EXPECT_EQ(got[3].RoomId, Hex(roomId));
  // The range includes its start and excludes its end: ids 10 to 19.
  EXPECT_EQ(keys(got[4]), hexes(10, 20));
  EXPECT_EQ(keys(got[5]), hexes(95, 100));
  // Asking for 500 returns all 100 stored messages.
  EXPECT_EQ(keys(got[6]).size(), 100u);
  // Reading answers only the asking session.
  EXPECT_EQ(ws.conns[0]->Count(), 0u);
}

TEST_F(RoomMessageTest, UndecodableMessagesAreSkippedButCounted) {
  auto ids = AddMessages(5);
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto messages = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
    if (!messages) return messages.error();
    // The newest message is overwritten with a byte the test expects not to decode.
    return (*messages)->Put(ids[4], Bytes{0xc1});
  }));
  // The three newest keys are ids 2, 3 and 4. The bad one is dropped without an older message
  // taking its place, so two entries remain.
  ASSERT_TRUE(Message({.GetRecent = 3}));
  auto got = ws.conns[0]->Records<types::WebDown_RoomMessage>(6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data.size(), 2u);
  EXPECT_TRUE(got[0].Data.count(Hex(ids[2])));
  EXPECT_TRUE(got[0].Data.count(Hex(ids[3])));
}

TEST_F(RoomMessageTest, EmptyRoomGivesOnlyRoomIdAndClear) {
  ASSERT_TRUE(Message({.GetRecent = 10}));
  auto got = ws.conns[0]->Records<types::WebDown_RoomMessage>(6);
  ASSERT_EQ(got.size(), 1u);
  // An empty room answers with only the room id and Clear.
  EXPECT_EQ(got[0], (types::WebDown_RoomMessage{.RoomId = Hex(roomId), .Clear = true}));
}

TEST_F(RoomMessageTest, SubscriptionsFollowTheRules) {
  ws.web.sessions.Update(WebSessions::Id(2), [&](wsConn& c) { c.RoomChatSubscribe.clear(); });
  // Subscribe 1 follows the room named in the request, and Visible 1 marks it shown; neither sends
  // anything.
  ASSERT_TRUE(Message({.Subscribe = 1, .Visible = 1}, 2));
  EXPECT_EQ(ws.conns[2]->Count(), 0u);
  auto [session, ok] = ws.web.sessions.Get(WebSessions::Id(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(session.RoomChatSubscribe, roomId);
  EXPECT_TRUE(session.RoomChatVisible);

  // Other values change nothing.
  ASSERT_TRUE(Message({.RoomId = Hex(Bytes(32, 9)), .Subscribe = 3, .Visible = 7}, 2));
  session = ws.web.sessions.Get(WebSessions::Id(2)).first;
  EXPECT_EQ(session.RoomChatSubscribe, roomId);
  EXPECT_TRUE(session.RoomChatVisible);

  // A range with Start after End sends nothing and leaves the subscription as it was.
  auto ids = AddMessages(3);
  // A reversed range is refused without an answer, and the Subscribe 2 in the same request is not
  // applied either.
  ASSERT_TRUE(Message({.Subscribe = 2, .Visible = 2, .GetRange = {.Start = Hex(ids[2]), .End = Hex(ids[0])}}, 2));
  EXPECT_EQ(ws.conns[2]->Count(), 0u);
  EXPECT_EQ(ws.web.sessions.Get(WebSessions::Id(2)).first.RoomChatSubscribe, roomId);

  // Subscribe 2 stops following, and Visible 2 clears the shown flag.
  ASSERT_TRUE(Message({.Subscribe = 2, .Visible = 2}, 2));
  session = ws.web.sessions.Get(WebSessions::Id(2)).first;
  EXPECT_TRUE(session.RoomChatSubscribe.empty());
  EXPECT_FALSE(session.RoomChatVisible);

  // A failing branch leaves the subscription alone too.
  EXPECT_FALSE(Message({.Subscribe = 1, .Delete = Hex(Bytes(9, 3))}, 2));
  EXPECT_TRUE(ws.web.sessions.Get(WebSessions::Id(2)).first.RoomChatSubscribe.empty());
}

TEST_F(RoomMessageTest, UnreadZeroClearsTheCountForEverySession) {
  auto ids = AddMessages(6);
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto room = db::BucketPath(tx, {db::kRoomsBucket, roomId});
    if (!room) return room.error();
    // The room meta gets an unread count of 4, which the request below clears.
    return (*room)->Put(db::kRoomMetaKey, types::Encode(types::RoomMeta{.Name = "three", .UnreadCount = 4}));
  }));
  // Every session gets a code-7 unread record, including the one following another room.
  ASSERT_TRUE(Message({.UnreadZero = true}));
  for (auto& conn : ws.conns) {
    auto got = conn->Records<types::WebDown_RoomUnread>(7);
    ASSERT_EQ(got.size(), 1u);
    // Recent names the newest message, ids[5].
    EXPECT_EQ(got[0].Data.at(Hex(roomId)), (types::WebDown_RoomUnread__Data{.Recent = Hex(ids[5])}));
  }
}

TEST(FormatRoomFileTest, FillsTheEntryFromTheRecord) {
  Bytes hash(32, 0xab);
  types::RoomFile file{.PeerId = Bytes{0x0a, 0xbc}, .Name = "archive.tar.PNG", .Size = 12,
                       .Created = 1'700'000'000, .Lifetime = 86400, .Done = true};
  types::WebDown_RoomFile down{.RoomId = "r"};
  // FormatRoomFile adds or replaces the entry keyed by the file hash's hex.
  FormatRoomFile(down, hash, file);
  ASSERT_EQ(down.Data.size(), 1u);
  const auto& entry = down.Data.at(Hex(hash));
  // Peer ids are written as lowercase hex.
  EXPECT_EQ(entry.PeerId, "0abc");
  EXPECT_EQ(entry.Name, "archive.tar.PNG");
  EXPECT_EQ(entry.Mime, "image/png");  // by the last extension, in either case
  EXPECT_EQ(entry.Created, datetime::ToISO(datetime::FromUnix(1'700'000'000)));
  // Expires is Created plus Lifetime: 1700000000 + 86400 = 1700086400.
  EXPECT_EQ(entry.Expires, datetime::ToISO(datetime::FromUnix(1'700'086'400)));
  EXPECT_TRUE(entry.Done);
  // An empty MsgId stays empty text.
  EXPECT_EQ(entry.MsgId, "");

  const struct {
    std::string name;
    std::string mime;
  } names[] = {{"README", ""}, {"dir.d/name", ""}, {"odd.nosuchext", ""}, {"a.jpeg", "image/jpeg"}};
  for (const auto& n : names) {
    file.Name = n.name;
    FormatRoomFile(down, hash, file);
    EXPECT_EQ(down.Data.at(Hex(hash)).Mime, n.mime) << n.name;
  }
  file.MsgId = Bytes{1, 2};
  FormatRoomFile(down, hash, file);
  // The message id appears as lowercase hex once it is set.
  EXPECT_EQ(down.Data.at(Hex(hash)).MsgId, "0102");
  EXPECT_EQ(down.Data.size(), 1u);  // replaced, not added
}

TEST_F(RoomMessageTest, FormatLeavesOutAFileWithoutRecord) {
  Bytes id = datetime::ToIndex(datetime::Now());
  // The message names a file hash that has no record in the room's files bucket.
  types::RoomMessage message{.PeerId = memberA, .Text = "pic", .FileId = Bytes(32, 0x11)};
  types::WebDown_RoomMessage down{.RoomId = Hex(roomId)};
  ASSERT_TRUE(db::Store()->View([&](kv::Tx& tx) -> Status {
    FormatRoomMessage(tx, down, roomId, id, message, nullptr);
    return Ok();
  }));
  // The entry keeps the sender and text but no file fields.
  EXPECT_EQ(down.Data.at(Hex(id)), (types::WebDown_RoomMessage__Data{.PeerId = Hex(memberA), .Text = "pic"}));
}

}  // namespace
}  // namespace ferncask::core::web
