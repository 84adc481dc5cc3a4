#pragma once
// What a participant does in the web app, as steps for end-to-end tests and benchmarks:
// introduce two nodes by contact codes, join a room, follow its chat, write messages.

#include <set>
#include <string>
#include <vector>

#include "support/e2e_node.h"
#include "types/stored.h"
#include "types/web_peer.h"
#include "types/web_room.h"
#include "types/web_room_message.h"
#include "types/web_server.h"

namespace ferncask::e2e {

inline constexpr uint16_t kPeerAction = 2;
inline constexpr uint16_t kContactCodeAction = 4;
inline constexpr uint16_t kRoomAction = 5;
inline constexpr uint16_t kRoomMessageAction = 6;
inline constexpr uint16_t kRoomUnreadAction = 7;
inline constexpr uint16_t kPingAction = 12;

// A round trip through the session: every parcel sent before it has been handled.
inline bool Sync(WebClient& client) {
  static std::atomic<int> counter{0};
  const std::string marker = "sync-" + std::to_string(++counter);
  client.Send(kPingAction, types::WebUp_Ping{.Text = marker});
  return client
      .WaitFor<types::WebDown_Ping>(kPingAction, [&](const auto& p) { return p.Text == marker; })
      .has_value();
}

// This node's contact code, made as soon as the node has its first key pair. The code's
// addresses are replaced by the loopback address the test nodes listen on: the machine's own
// interfaces are not a network the test controls.
inline std::string ContactCode(WebClient& client, const std::string& name) {
  for (int attempt = 0; attempt < 40; attempt++) {
    const size_t from = client.Count();
    client.Send(kContactCodeAction, types::WebUp_ContactCode{.Generate = name});
    auto answer = client.WaitFor<types::WebDown_ContactCode>(
        kContactCodeAction, [](const auto& a) { return !a.Generated.empty(); }, from, 500ms);
    if (!answer) continue;  // no key pair yet
    auto bytes = core::util::HexDecode(client.Get<types::WebDown_ContactCode>(*answer).Generated);
    types::Candidate candidate;
    if (!bytes || !types::Decode(*bytes, candidate)) return "";
    candidate.Ipv4Public = "127.0.0.1";
    candidate.Ipv4Private.clear();
    candidate.Ipv6Public.clear();
    candidate.Ipv6Private.clear();
    return core::util::HexEncode(types::Encode(candidate));
  }
  return "";
}

inline bool Import(WebClient& client, const std::string& code) {
  const size_t from = client.Count();
  client.Send(kContactCodeAction, types::WebUp_ContactCode{.Import = code});
  auto answer = client.WaitFor<types::WebDown_ContactCode>(
      kContactCodeAction, [](const auto& a) { return !a.ImportMsg.empty(); }, from);
  return answer && client.Get<types::WebDown_ContactCode>(*answer).ImportOk;
}

inline std::set<std::string> Members(const types::WebDown_Room__Data& room) {
  return {room.PeerIds.begin(), room.PeerIds.end()};
}

// Waits until the session was told of the peer and of the two-person room with it; the room's
// hexadecimal id, or empty.
inline std::string AwaitPeerAndRoom(WebClient& client, const NodeProcess& self, const NodeProcess& peer) {
  const std::string peerHex = peer.peerIdHex();
  if (!client.WaitFor<types::WebDown_Peer>(kPeerAction, [&](const auto& p) { return p.Data.contains(peerHex); }, 0, 30s)) {
    return "";
  }
  const std::set<std::string> pair{self.peerIdHex(), peerHex};
  std::string roomId;
  client.WaitFor<types::WebDown_Room>(kRoomAction, [&](const types::WebDown_Room& r) {
    for (const auto& [id, room] : r.Data) {
      if (Members(room) == pair) roomId = id;
    }
    return !roomId.empty();
  }, 0, 30s);
  return roomId;
}

// Both import the other's contact code; the handshake makes them peers. The two-person room's
// hexadecimal id, or empty on failure.
inline std::string Introduce(NodeProcess& x, WebClient& cx, NodeProcess& y, WebClient& cy) {
  const std::string codeX = ContactCode(cx, x.name());
  const std::string codeY = ContactCode(cy, y.name());
  if (codeX.empty() || codeY.empty()) return "";
  // The first handshake (from y) finds no candidate at x yet and fails; the second succeeds.
  // Wait for the first to have failed: two handshakes of the pair running at once could both
  // succeed, each side keeping the secret of a different one.
  auto failures = [&] {
    const std::string log = y.Log();
    size_t n = 0;
    for (size_t at = log.find("ERROR handshake sender"); at != std::string::npos;
         at = log.find("ERROR handshake sender", at + 1)) {
      n++;
    }
    return n;
  };
  const size_t before = failures();
  if (!Import(cy, codeX)) return "";
  for (int i = 0; i < 400 && failures() == before; i++) std::this_thread::sleep_for(25ms);
  if (!Import(cx, codeY)) return "";
  std::string roomX = AwaitPeerAndRoom(cx, x, y);
  std::string roomY = AwaitPeerAndRoom(cy, y, x);
  return roomX == roomY ? roomX : "";
}

// Joins the room of these members (this node's own id left out); its hexadecimal id.
inline std::string JoinRoom(WebClient& client, const std::vector<const NodeProcess*>& others,
                            const std::string& name) {
  types::WebUp_Room up;
  for (const NodeProcess* n : others) up.Create.PeerIds.push_back(n->peerIdHex());
  up.Create.Name = name;
  const size_t from = client.Count();
  client.Send(kRoomAction, up);
  std::string roomId;
  client.WaitFor<types::WebDown_Room>(kRoomAction, [&](const types::WebDown_Room& r) {
    for (const auto& [id, room] : r.Data) {
      if (room.Name == name && room.PeerIds.size() == others.size() + 1) roomId = id;
    }
    return !roomId.empty();
  }, from);
  return roomId;
}

// Follows the room's chat, shown on screen or not.
inline bool Follow(WebClient& client, const std::string& roomId, bool visible) {
  client.Send(kRoomMessageAction, types::WebUp_RoomMessage{.RoomId = roomId, .Subscribe = 1,
                                                           .Visible = uint8_t(visible ? 1 : 2)});
  return Sync(client);
}

// Writes a message and waits for this session's own view of it; its hexadecimal id.
inline std::string Post(WebClient& client, const std::string& roomId, types::WebUp_RoomMessage__Create create) {
  const size_t from = client.Count();
  const std::string text = create.Text;
  client.Send(kRoomMessageAction, types::WebUp_RoomMessage{.RoomId = roomId, .Create = std::move(create)});
  std::string id;
  client.WaitFor<types::WebDown_RoomMessage>(kRoomMessageAction, [&](const types::WebDown_RoomMessage& m) {
    if (m.RoomId != roomId) return false;
    for (const auto& [key, data] : m.Data) {
      if (data.Text == text) id = key;
    }
    return !id.empty();
  }, from);
  return id;
}

// Waits for the session's view of one message for which `match` holds.
inline std::optional<types::WebDown_RoomMessage__Data> AwaitMessage(
    WebClient& client, const std::string& roomId, const std::string& id,
    const std::function<bool(const types::WebDown_RoomMessage__Data&)>& match, size_t from = 0,
    std::chrono::milliseconds timeout = 20s) {
  std::optional<types::WebDown_RoomMessage__Data> found;
  client.WaitFor<types::WebDown_RoomMessage>(kRoomMessageAction, [&](const types::WebDown_RoomMessage& m) {
    if (m.RoomId != roomId) return false;
    auto it = m.Data.find(id);
    if (it == m.Data.end() || !match(it->second)) return false;
    found = it->second;
    return true;
  }, from, timeout);
  return found;
}

}  // namespace ferncask::e2e
