#pragma once
// Small pieces several subsystems share: room ids, random text ids, SHA-256 and hex.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::util {

struct RoomIdResult {
  Bytes id;                   // SHA-256 of the sorted members' ids, concatenated
  std::vector<Bytes> sorted;  // the members in ascending byte order
};

// The id of the room with exactly these members (duplicates count). Every member computes the
// same id whatever the order of the list.
RoomIdResult RoomId(const std::vector<Bytes>& peer_ids);

// A new random id text: 16 bytes from the cryptographic random source, as `BytesToStr`.
Result<std::string> RidStr();

// The bytes as decimal numbers separated by single blanks: {0x0a, 0xff, 0x00} gives "10 255 0".
std::string BytesToStr(std::span<const uint8_t> bytes);

// SHA-256, 32 bytes.
Bytes HashBytes(std::span<const uint8_t> bytes);
// SHA-256 of the whole content of a file, or the error of opening or reading it.
Result<Bytes> HashFile(const std::filesystem::path& path);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
// Accepts either case.
Result<Bytes> HexDecode(std::string_view hex);

}  // namespace ferncask::core::util
