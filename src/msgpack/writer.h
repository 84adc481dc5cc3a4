#pragma once
// Appending MessagePack values to a byte buffer, always in the shortest form that holds the value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferncask::msgpack {

using Buffer = std::vector<uint8_t>;

void AppendNil(Buffer& out);
void AppendBool(Buffer& out, bool v);
void AppendUint(Buffer& out, uint64_t v);
void AppendInt(Buffer& out, int64_t v);
void AppendStr(Buffer& out, std::string_view v);
void AppendBin(Buffer& out, std::span<const uint8_t> v);
void AppendArrayHeader(Buffer& out, uint32_t count);
void AppendMapHeader(Buffer& out, uint32_t count);

// Upper bounds of encoded sizes, used to reserve an output buffer once.
inline constexpr size_t kMaxHeaderSize = 5;  // str 32, bin 32, array 32, map 32
inline constexpr size_t kMaxUintSize = 9;

}  // namespace ferncask::msgpack
