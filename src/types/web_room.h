#pragma once
// Web records of rooms and their unread counts.

#include "types/record.h"

namespace ferncask::types {

// Join a room with the given peers (hexadecimal ids, this node's own left out).
struct WebUp_Room__Create {
  static constexpr std::string_view kTypeName = "WebUp_Room__Create";
  std::vector<std::string> PeerIds;
  std::string Name;
  uint8_t Notification = 0;
  static constexpr auto Fields() {
    using R = WebUp_Room__Create;
    return std::tuple{
        Named("PeerIds", &R::PeerIds),
        Named("Name", &R::Name),
        Named("Notification", &R::Notification),
    };
  }
  bool operator==(const WebUp_Room__Create&) const = default;
};

struct WebUp_Room__Update {
  static constexpr std::string_view kTypeName = "WebUp_Room__Update";
  std::string RoomId;  // hexadecimal
  std::string Name;
  uint8_t Notification = 0;
  static constexpr auto Fields() {
    using R = WebUp_Room__Update;
    return std::tuple{
        Named("RoomId", &R::RoomId),
        Named("Name", &R::Name),
        Named("Notification", &R::Notification),
    };
  }
  bool operator==(const WebUp_Room__Update&) const = default;
};

struct WebUp_Room {
  static constexpr std::string_view kTypeName = "WebUp_Room";
  CacheHash H;
  WebUp_Room__Create Create;
  WebUp_Room__Update Update;
  std::string Delete;  // hexadecimal id of a room to leave
  static constexpr auto Fields() {
    using R = WebUp_Room;
    return std::tuple{
        Named("H", &R::H),
        Named("Create", &R::Create),
        Named("Update", &R::Update),
        Named("Delete", &R::Delete),
    };
  }
  bool operator==(const WebUp_Room&) const = default;
};

struct WebDown_Room__Data {
  static constexpr std::string_view kTypeName = "WebDown_Room__Data";
  std::vector<std::string> PeerIds;  // every member, in ascending byte order of the ids
  std::string Name;
  uint8_t Notification = 0;
  static constexpr auto Fields() {
    using R = WebDown_Room__Data;
    return std::tuple{
        Named("PeerIds", &R::PeerIds),
        Named("Name", &R::Name),
        Named("Notification", &R::Notification),
    };
  }
  bool operator==(const WebDown_Room__Data&) const = default;
};

// A list record, keyed by lower-case hexadecimal room id.
struct WebDown_Room {
  static constexpr std::string_view kTypeName = "WebDown_Room";
  CacheHash H;
  std::map<std::string, WebDown_Room__Data> Data;
  std::string Delete;
  static constexpr auto Fields() {
    using R = WebDown_Room;
    return std::tuple{
        NamedOmit("H", &R::H),
        NamedOmit("Data", &R::Data),
        NamedOmit("Delete", &R::Delete),
    };
  }
  bool operator==(const WebDown_Room&) const = default;
};

struct WebDown_RoomUnread__Data {
  static constexpr std::string_view kTypeName = "WebDown_RoomUnread__Data";
  uint32_t Count = 0;
  std::string Id;      // the oldest unread message, hexadecimal
  std::string Recent;  // the newest message, hexadecimal
  static constexpr auto Fields() {
    using R = WebDown_RoomUnread__Data;
    return std::tuple{
        NamedOmit("Count", &R::Count),
        NamedOmit("Id", &R::Id),
        NamedOmit("Recent", &R::Recent),
    };
  }
  bool operator==(const WebDown_RoomUnread__Data&) const = default;
};

// Keyed by lower-case hexadecimal room id.
struct WebDown_RoomUnread {
  static constexpr std::string_view kTypeName = "WebDown_RoomUnread";
  std::map<std::string, WebDown_RoomUnread__Data> Data;
  static constexpr auto Fields() { return std::tuple{Named("Data", &WebDown_RoomUnread::Data)}; }
  bool operator==(const WebDown_RoomUnread&) const = default;
};

}  // namespace ferncask::types
