#pragma once
// Changes of a room's messages and files sent to the other members.

#include "types/record.h"

namespace ferncask::types {

struct Net_RoomMessage {
  static constexpr std::string_view kTypeName = "Net_RoomMessage";
  uint8_t Ac = 0;  // 1 create or add a reaction, 2 edit, 3 delete or remove a reaction
  Bytes RoomId;
  Bytes Id;  // the message id, made by the author's node
  std::string Text;
  std::string React;
  std::string FileName;
  Bytes FileData;  // an embedded image
  Bytes ReplyId;
  static constexpr auto Fields() {
    using R = Net_RoomMessage;
    return std::tuple{
        Num("0", "Ac", &R::Ac),
        Num("1", "RoomId", &R::RoomId),
        Num("2", "Id", &R::Id),
        Num("3", "Text", &R::Text),
        Num("4", "React", &R::React),
        Num("5", "FileName", &R::FileName),
        Num("6", "FileData", &R::FileData),
        Num("7", "ReplyId", &R::ReplyId),
    };
  }
  bool operator==(const Net_RoomMessage&) const = default;
};

// A file shared in a room (Ac 1) or withdrawn by its owner (Ac 3).
struct Net_RoomFile {
  static constexpr std::string_view kTypeName = "Net_RoomFile";
  uint8_t Ac = 0;
  Bytes FileHash;  // SHA-256 of the content
  Bytes RoomId;
  std::string Name;
  uint64_t Size = 0;
  uint64_t Created = 0;   // Unix seconds
  uint32_t Lifetime = 0;  // seconds
  static constexpr auto Fields() {
    using R = Net_RoomFile;
    return std::tuple{
        Num("0", "Ac", &R::Ac),
        Num("1", "FileHash", &R::FileHash),
        Num("2", "RoomId", &R::RoomId),
        Num("3", "Name", &R::Name),
        Num("4", "Size", &R::Size),
        Num("5", "Created", &R::Created),
        Num("6", "Lifetime", &R::Lifetime),
    };
  }
  bool operator==(const Net_RoomFile&) const = default;
};

}  // namespace ferncask::types
