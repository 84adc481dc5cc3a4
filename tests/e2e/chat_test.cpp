// Chat end to end: real `ferncask` processes on loopback, driven only through their web app
// sessions (TLS WebSocket with each node's client certificate) and talking to each other over
// the peer protocol.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/util/util.h"
#include "support/e2e_chat.h"

namespace ferncask::e2e {
namespace {

using types::WebDown_RoomMessage;
using types::WebDown_RoomMessage__Data;
using types::WebDown_RoomUnread;
using types::WebUp_RoomMessage;

std::string Logs(std::initializer_list<const NodeProcess*> nodes) {
  std::string all;
  for (const NodeProcess* n : nodes) all += "--- " + n->name() + " ---\n" + n->Log();
  return all;
}

Bytes RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The newest unread entry of the room that the session was told of, from `from` on.
std::optional<types::WebDown_RoomUnread__Data> AwaitUnread(WebClient& client, const std::string& roomId,
                                                           uint32_t count, size_t from = 0) {
  std::optional<types::WebDown_RoomUnread__Data> found;
  client.WaitFor<WebDown_RoomUnread>(kRoomUnreadAction, [&](const WebDown_RoomUnread& u) {
    auto it = u.Data.find(roomId);
    if (it == u.Data.end() || it->second.Count != count) return false;
    found = it->second;
    return true;
  }, from);
  return found;
}

struct Trio : testing::Test {
  NodeProcess a{"alice"}, b{"bob"}, c{"carol"};
  std::unique_ptr<WebClient> ca, cb, cc;

  void SetUp() override {
    for (NodeProcess* n : {&a, &b, &c}) ASSERT_TRUE(n->prepared());
    for (NodeProcess* n : {&a, &b, &c}) ASSERT_TRUE(n->Start()) << n->Log();
    ca = std::make_unique<WebClient>(a);
    cb = std::make_unique<WebClient>(b);
    cc = std::make_unique<WebClient>(c);
    for (auto* client : {ca.get(), cb.get(), cc.get()}) ASSERT_TRUE(client->open()) << client->error();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << Logs({&a, &b, &c});
  }
};

TEST_F(Trio, IntroductionsRoomsAndEveryKindOfMessage) {
  // Contact codes make peers, and each pair gets its two-person room on both sides.
  ASSERT_FALSE(Introduce(a, *ca, b, *cb).empty());
  ASSERT_FALSE(Introduce(a, *ca, c, *cc).empty());
  ASSERT_FALSE(Introduce(b, *cb, c, *cc).empty());

  // Each joins the room of the three: the same id everywhere, derived from the members.
  const std::string room = JoinRoom(*ca, {&b, &c}, "trio");
  ASSERT_FALSE(room.empty());
  ASSERT_EQ(JoinRoom(*cb, {&a, &c}, "trio"), room);
  ASSERT_EQ(JoinRoom(*cc, {&a, &b}, "trio"), room);
  ASSERT_TRUE(Follow(*ca, room, true));
  ASSERT_TRUE(Follow(*cb, room, false));  // B follows the chat but does not show it
  ASSERT_TRUE(Follow(*cc, room, true));

  // A message from A reaches B and C under the same id, with A as author.
  const std::string hello = Post(*ca, room, {.Text = "hello"});
  ASSERT_FALSE(hello.empty());
  for (WebClient* client : {cb.get(), cc.get()}) {
    auto got = AwaitMessage(*client, room, hello, [](const auto& d) { return d.Text == "hello"; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PeerId, a.peerIdHex());
  }
  // B does not show the room: its unread count rose.
  ASSERT_TRUE(AwaitUnread(*cb, room, 1));

  // Edit by the author.
  ca->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .Update = {.Id = hello, .Text = "hello, all"}});
  for (WebClient* client : {cb.get(), cc.get()}) {
    auto got = AwaitMessage(*client, room, hello, [](const auto& d) { return d.Text == "hello, all"; });
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Updated.empty());
  }

  // Reactions from two nodes meet on every node.
  ca->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .React = {.Id = hello, .Text = "+1"}});
  cb->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .React = {.Id = hello, .Text = "+1"}});
  const std::set<std::string> both{a.peerIdHex(), b.peerIdHex()};
  for (WebClient* client : {ca.get(), cb.get(), cc.get()}) {
    EXPECT_TRUE(AwaitMessage(*client, room, hello, [&](const WebDown_RoomMessage__Data& d) {
      return d.Reacts.size() == 1 && d.Reacts[0].Text == "+1" &&
             std::set<std::string>(d.Reacts[0].PeerIds.begin(), d.Reacts[0].PeerIds.end()) == both;
    })) << "reactions";
  }

  // A reply from B to a long message of A quotes its first 164 bytes.
  std::string longText(200, 'x');
  for (size_t i = 0; i < longText.size(); i++) longText[i] = char('a' + i % 26);
  const std::string longId = Post(*ca, room, {.Text = longText});
  ASSERT_FALSE(longId.empty());
  ASSERT_TRUE(AwaitMessage(*cb, room, longId, [](const auto&) { return true; }));
  const std::string reply = Post(*cb, room, {.Text = "indeed", .ReplyId = longId});
  ASSERT_FALSE(reply.empty());
  for (WebClient* client : {ca.get(), cc.get()}) {
    auto got = AwaitMessage(*client, room, reply, [](const auto& d) { return d.Text == "indeed"; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PeerId, b.peerIdHex());
    EXPECT_EQ(got->ReplyId, longId);
    EXPECT_EQ(got->ReplyPeerId, a.peerIdHex());
    EXPECT_EQ(got->ReplyText, longText.substr(0, 164));
  }

  // A 3 MiB image travels with its message, lands in every downloads folder and is served.
  const Bytes image = RandomBytes(3 << 20);
  const std::string imageHex = core::util::HexEncode(core::util::HashBytes(image));
  const std::string pic = Post(*ca, room, {.Text = "look", .FileName = "view.jpg", .FileData = image});
  ASSERT_FALSE(pic.empty());
  for (WebClient* client : {cb.get(), cc.get()}) {
    auto got = AwaitMessage(*client, room, pic, [](const auto& d) { return d.Text == "look"; }, 0, 60s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FileId, imageHex);
    EXPECT_EQ(got->FileName, "view.jpg");
    EXPECT_EQ(got->FileMime, "image/jpeg");
    EXPECT_EQ(got->FileSize, image.size());
  }
  const std::string imageText(image.begin(), image.end());
  for (NodeProcess* n : {&a, &b, &c}) {
    const std::string path = n->dir() + "/downloads/" + imageHex;
    for (int i = 0; i < 200 && ReadFile(path).size() < image.size(); i++) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ReadFile(path) == imageText) << n->name();
  }
  auto [status, body] = HttpsGet(c, "/downloads/" + imageHex);
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(body == imageText);

  // B saw three new messages from others without showing the room; UnreadZero resets it.
  ASSERT_TRUE(AwaitUnread(*cb, room, 3));
  const size_t beforeZero = cb->Count();
  cb->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .UnreadZero = true});
  auto zero = AwaitUnread(*cb, room, 0, beforeZero);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Recent, pic);

  // The author deletes a message: it disappears everywhere.
  ca->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .Delete = hello});
  for (WebClient* client : {cb.get(), cc.get()}) {
    EXPECT_TRUE(client->WaitFor<WebDown_RoomMessage>(kRoomMessageAction, [&](const WebDown_RoomMessage& m) {
      return m.RoomId == room && m.Delete == hello;
    }));
  }
  // B deleting A's message removes it from B only: A and C keep it.
  cb->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .Delete = longId});
  ASSERT_TRUE(cb->WaitFor<WebDown_RoomMessage>(kRoomMessageAction, [&](const WebDown_RoomMessage& m) {
    return m.Delete == longId;
  }));
  ASSERT_TRUE(Sync(*cb));
  for (WebClient* client : {ca.get(), cc.get()}) {
    const size_t from = client->Count();
    client->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .GetRecent = 10});
    auto at = client->WaitFor<WebDown_RoomMessage>(kRoomMessageAction, [](const auto& m) { return m.Clear; }, from);
    ASSERT_TRUE(at);
    auto page = client->Get<WebDown_RoomMessage>(*at);
    EXPECT_TRUE(page.Data.contains(longId));
    EXPECT_FALSE(page.Data.contains(hello));
    EXPECT_TRUE(page.Data.contains(reply));
    EXPECT_TRUE(page.Data.contains(pic));
  }
}

// A member that is offline gets what it missed, in order and before anything newer, from the
// queue that survives a restart of the sender.
TEST(Chat, OfflineMemberGetsQueuedMessagesInOrderAfterRestarts) {
  NodeProcess a{"alice"}, c{"carol"};
  ASSERT_TRUE(a.prepared() && c.prepared());
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(c.Start()) << c.Log();
  auto ca = std::make_unique<WebClient>(a);
  auto cc = std::make_unique<WebClient>(c);
  ASSERT_TRUE(ca->open() && cc->open());
  const std::string room = Introduce(a, *ca, c, *cc);
  ASSERT_FALSE(room.empty()) << Logs({&a, &c});
  ASSERT_TRUE(Follow(*ca, room, true));
  ASSERT_TRUE(Follow(*cc, room, true));
  const std::string first = Post(*ca, room, {.Text = "m0"});
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(AwaitMessage(*cc, room, first, [](const auto&) { return true; })) << Logs({&a, &c});

  cc.reset();
  ASSERT_EQ(c.Stop(), 0);
  std::vector<std::string> missed;
  for (const char* text : {"m1", "m2", "m3"}) missed.push_back(Post(*ca, room, {.Text = text}));
  for (const auto& id : missed) ASSERT_FALSE(id.empty());

  // A restarts while C is away: the queue is in A's database.
  ca.reset();
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_TRUE(a.Start()) << a.Log();
  ca = std::make_unique<WebClient>(a);
  ASSERT_TRUE(c.Start()) << c.Log();
  cc = std::make_unique<WebClient>(c);
  ASSERT_TRUE(ca->open() && cc->open());
  ASSERT_TRUE(Follow(*ca, room, true));
  ASSERT_TRUE(Follow(*cc, room, true));

  // The next delivery to C sends the queue first.
  const std::string next = Post(*ca, room, {.Text = "m4"});
  ASSERT_FALSE(next.empty());
  std::vector<std::string> expected = missed;
  expected.push_back(next);
  std::vector<std::string> arrived;
  size_t from = 0;
  while (arrived.size() < expected.size()) {
    auto m = cc->Next<WebDown_RoomMessage>(kRoomMessageAction, from);
    ASSERT_TRUE(m) << "arrived " << arrived.size() << "\n" << Logs({&a, &c});
    for (const auto& [id, data] : m->Data) arrived.push_back(id);
  }
  EXPECT_EQ(arrived, expected);

  // Nothing twice and nothing lost: C holds exactly the five messages.
  const size_t before = cc->Count();
  cc->Send(kRoomMessageAction, WebUp_RoomMessage{.RoomId = room, .GetRecent = 100});
  auto at = cc->WaitFor<WebDown_RoomMessage>(kRoomMessageAction, [](const auto& m) { return m.Clear; }, before);
  ASSERT_TRUE(at);
  EXPECT_EQ(cc->Get<WebDown_RoomMessage>(*at).Data.size(), 5u);
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(c.Stop(), 0);
}

// Pages of a room's history, as the web app loads it.
TEST(Chat, HistoryPages) {
  NodeProcess a{"alice"};
  ASSERT_TRUE(a.prepared());
  ASSERT_TRUE(a.Start()) << a.Log();
  WebClient ca(a);
  ASSERT_TRUE(ca.open());
  // A member that is no peer: nothing is delivered, which does not concern the history.
  NodeProcess absent{"absent"};
  const std::string room = JoinRoom(ca, {&absent}, "history");
  ASSERT_FALSE(room.empty());
  ASSERT_TRUE(Follow(ca, room, true));
  std::vector<std::string> ids;
  for (int i = 0; i < 100; i++) ids.push_back(Post(ca, room, {.Text = "n" + std::to_string(i)}));
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  auto ask = [&](WebUp_RoomMessage up) {
    up.RoomId = room;
    size_t from = ca.Count();
    ca.Send(kRoomMessageAction, up);
    auto page = ca.Next<WebDown_RoomMessage>(kRoomMessageAction, from);
    EXPECT_TRUE(page);
    std::vector<std::string> keys;
    if (page) {
      for (const auto& [id, data] : page->Data) keys.push_back(id);
    }
    return std::make_pair(keys, page ? page->Clear : false);
  };
  auto slice = [&](size_t begin, size_t end) {
    return std::vector<std::string>(ids.begin() + long(begin), ids.begin() + long(end));
  };

  auto [recent, clear] = ask({.GetRecent = 15});
  EXPECT_EQ(recent, slice(85, 100));
  EXPECT_TRUE(clear);
  auto [before, clearBefore] = ask({.GetAfterIndex = ids[85]});
  EXPECT_EQ(before, slice(60, 85));
  EXPECT_FALSE(clearBefore);
  EXPECT_EQ(ask({.GetAfterIndex = std::string(18, 'f')}).first, std::vector<std::string>{});
  EXPECT_EQ(ask({.GetRange = {.Start = ids[9], .End = ids[19]}}).first, slice(9, 19));
  EXPECT_EQ(ask({.GetRange = {.Start = ids[90], .End = std::string(18, 'f')}}).first, slice(90, 100));
}

}  // namespace
}  // namespace ferncask::e2e
