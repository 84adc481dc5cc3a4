#pragma once
// Fetching a room file's content from its owner: one ask, then a stream of answers.

#include "types/record.h"

namespace ferncask::types {

struct NetAsk_FileChunk {
  static constexpr std::string_view kTypeName = "NetAsk_FileChunk";
  Bytes FileHash;
  Bytes RoomId;
  uint64_t Offset = 0;  // first byte wanted
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "FileHash", &NetAsk_FileChunk::FileHash),
        Num("1", "RoomId", &NetAsk_FileChunk::RoomId),
        Num("2", "Offset", &NetAsk_FileChunk::Offset),
    };
  }
  bool operator==(const NetAsk_FileChunk&) const = default;
};

struct NetAns_FileChunk {
  static constexpr std::string_view kTypeName = "NetAns_FileChunk";
  Bytes Data;           // at most 16 MiB of the file
  uint64_t Offset = 0;  // where Data lies in the file
  static constexpr auto Fields() {
    return std::tuple{Num("1", "Data", &NetAns_FileChunk::Data),
                      Num("2", "Offset", &NetAns_FileChunk::Offset)};
  }
  bool operator==(const NetAns_FileChunk&) const = default;
};

}  // namespace ferncask::types
