/*
 * Defines the records that the web app and the node exchange about room messages, with one upward
 * request per room and one downward change set per room. WebUp_RoomMessage bundles every kind of
 * request (follow, visibility, the three ways of reading, create, edit, delete, react) in one
 * struct. WebDown_RoomMessage returns messages keyed by id, with a Delete id and a Clear flag.
 * Each struct gives its wire name in kTypeName and its members in Fields(). The upward records use
 * Named for every member, the downward data records use NamedOmit for all but a few, and
 * operator== is defaulted, so it compares member by member.
 */
#pragma once
// Web records of room messages. Ids travel as hexadecimal texts.

#include "types/record.h"

namespace ferncask::types {

// Bounds of a message range, both given as hexadecimal message ids like every other id in these
// records.
struct WebUp_RoomMessage__GetRange {
  static constexpr std::string_view kTypeName = "WebUp_RoomMessage__GetRange";
  std::string Start;
  std::string End;  // not included
  static constexpr auto Fields() {
    return std::tuple{Named("Start", &WebUp_RoomMessage__GetRange::Start),
                      Named("End", &WebUp_RoomMessage__GetRange::End)};
  }
  bool operator==(const WebUp_RoomMessage__GetRange&) const = default;
};

// A new message: its text, an optional file sent inline as FileName plus the raw FileData bytes,
// and in ReplyId the hexadecimal id of the message it answers.
struct WebUp_RoomMessage__Create {
  static constexpr std::string_view kTypeName = "WebUp_RoomMessage__Create";
  std::string Text;
  std::string FileName;
  Bytes FileData;  // an embedded file
  std::string ReplyId;
  static constexpr auto Fields() {
    using R = WebUp_RoomMessage__Create;
    return std::tuple{
        Named("Text", &R::Text),
        Named("FileName", &R::FileName),
        Named("FileData", &R::FileData),
        Named("ReplyId", &R::ReplyId),
    };
  }
  bool operator==(const WebUp_RoomMessage__Create&) const = default;
};

// Names an existing message by its hexadecimal Id and carries the text that is to replace its
// current one.
struct WebUp_RoomMessage__Update {
  static constexpr std::string_view kTypeName = "WebUp_RoomMessage__Update";
  std::string Id;
  std::string Text;
  static constexpr auto Fields() {
    return std::tuple{Named("Id", &WebUp_RoomMessage__Update::Id),
                      Named("Text", &WebUp_RoomMessage__Update::Text)};
  }
  bool operator==(const WebUp_RoomMessage__Update&) const = default;
};

// Toggles this node's reaction Text on message Id.
struct WebUp_RoomMessage__React {
  static constexpr std::string_view kTypeName = "WebUp_RoomMessage__React";
  std::string Id;
  std::string Text;
  static constexpr auto Fields() {
    return std::tuple{Named("Id", &WebUp_RoomMessage__React::Id),
                      Named("Text", &WebUp_RoomMessage__React::Text)};
  }
  bool operator==(const WebUp_RoomMessage__React&) const = default;
};

// One request can fill several parts at once. Subscribe and Visible treat 0 as "no change", so a
// default-built record leaves both states as they are.
struct WebUp_RoomMessage {
  static constexpr std::string_view kTypeName = "WebUp_RoomMessage";
  std::string RoomId;
  uint8_t Subscribe = 0;  // 1 follow the room's chat, 2 stop, other values: no change
  uint8_t Visible = 0;    // 1 the chat is on screen, 2 it is not, other values: no change
  bool UnreadZero = false;
  // Holds a message id as hexadecimal text, which marks where the page ends.
  std::string GetAfterIndex;  // read the page of messages before this id
  uint32_t GetRecent = 0;     // read this many newest messages
  WebUp_RoomMessage__GetRange GetRange;
  WebUp_RoomMessage__Create Create;
  WebUp_RoomMessage__Update Update;
  // Hexadecimal id of a message to delete.
  std::string Delete;
  WebUp_RoomMessage__React React;
  static constexpr auto Fields() {
    using R = WebUp_RoomMessage;
    return std::tuple{
        Named("RoomId", &R::RoomId),
        Named("Subscribe", &R::Subscribe),
        Named("Visible", &R::Visible),
        Named("UnreadZero", &R::UnreadZero),
        Named("GetAfterIndex", &R::GetAfterIndex),
        Named("GetRecent", &R::GetRecent),
        Named("GetRange", &R::GetRange),
        Named("Create", &R::Create),
        Named("Update", &R::Update),
        Named("Delete", &R::Delete),
        Named("React", &R::React),
    };
  }
  bool operator==(const WebUp_RoomMessage&) const = default;
};

// One reaction text together with the ids of the peers that gave it.
struct WebDown_RoomMessage__Data__Reacts {
  static constexpr std::string_view kTypeName = "WebDown_RoomMessage__Data__Reacts";
  std::vector<std::string> PeerIds;
  std::string Text;
  static constexpr auto Fields() {
    return std::tuple{Named("PeerIds", &WebDown_RoomMessage__Data__Reacts::PeerIds),
                      Named("Text", &WebDown_RoomMessage__Data__Reacts::Text)};
  }
  bool operator==(const WebDown_RoomMessage__Data__Reacts&) const = default;
};

// The state of one message as the web app shows it. The File fields describe an attached file, and
// the Reply fields carry the answered message's id, its author and a prefix of its text.
struct WebDown_RoomMessage__Data {
  static constexpr std::string_view kTypeName = "WebDown_RoomMessage__Data";
  std::string PeerId;
  std::string Text;
  std::string Updated;  // web time text of the last edit
  std::vector<WebDown_RoomMessage__Data__Reacts> Reacts;
  std::string FileId;
  std::string FileName;
  std::string FileMime;
  uint64_t FileSize = 0;
  std::string ReplyId;
  std::string ReplyPeerId;
  std::string ReplyText;  // the first 164 bytes of the answered message
  static constexpr auto Fields() {
    using R = WebDown_RoomMessage__Data;
    // Only PeerId and Text are declared with Named; every other member of this record goes through
    // NamedOmit.
    return std::tuple{
        Named("PeerId", &R::PeerId),
        Named("Text", &R::Text),
        NamedOmit("Updated", &R::Updated),
        NamedOmit("Reacts", &R::Reacts),
        NamedOmit("FileId", &R::FileId),
        NamedOmit("FileName", &R::FileName),
        NamedOmit("FileMime", &R::FileMime),
        NamedOmit("FileSize", &R::FileSize),
        NamedOmit("ReplyId", &R::ReplyId),
        NamedOmit("ReplyPeerId", &R::ReplyPeerId),
        NamedOmit("ReplyText", &R::ReplyText),
    };
  }
  bool operator==(const WebDown_RoomMessage__Data&) const = default;
};

// Changes of one room's messages, keyed by hexadecimal message id. Clear: Data replaces
// everything the web app holds for the room.
struct WebDown_RoomMessage {
  static constexpr std::string_view kTypeName = "WebDown_RoomMessage";
  std::string RoomId;
  // A std::map orders its string keys lexicographically, so messages are stored in ascending byte
  // order of their hexadecimal id text.
  std::map<std::string, WebDown_RoomMessage__Data> Data;
  // Hexadecimal id of a message that the web app should drop.
  std::string Delete;
  bool Clear = false;
  static constexpr auto Fields() {
    using R = WebDown_RoomMessage;
    return std::tuple{
        Named("RoomId", &R::RoomId),
        NamedOmit("Data", &R::Data),
        NamedOmit("Delete", &R::Delete),
        NamedOmit("Clear", &R::Clear),
    };
  }
  bool operator==(const WebDown_RoomMessage&) const = default;
};

}  // namespace ferncask::types
