/*
 * Decodes MessagePack values one at a time from a span and moves pos_ past each value it reads.
 * Each public read classifies the next byte through NextType and TypeOf and checks it against the
 * type it wants. It then reads any length or big-endian number through ReadLength or ReadBigEndian
 * and takes the payload through Take, where the remaining input is checked. Errors come back as
 * values built by the helpers below. After an error, pos_ may already stand past the prefix byte,
 * so it need not be at a value boundary.
 */
#include "msgpack/reader.h"

#include <string>

namespace ferncask::msgpack {
namespace {

// The type of a value from its first byte; false for the one byte that starts no value (0xc1).
bool TypeOf(uint8_t b, Type& t) {
  // The range tests rely on their order: each test assumes the ones before it failed. For example,
  // 0xa5 lands in the fixstr range 0xa0 to 0xbf, and 0xf0 is a negative fixint.
  if (b <= 0x7f) t = Type::Uint;
  else if (b <= 0x8f) t = Type::Map;
  else if (b <= 0x9f) t = Type::Array;
  else if (b <= 0xbf) t = Type::Str;
  else if (b >= 0xe0) t = Type::Int;
  else switch (b) {
    case 0xc0: t = Type::Nil; break;
    case 0xc1: return false;
    case 0xc2: case 0xc3: t = Type::Bool; break;
    case 0xc4: case 0xc5: case 0xc6: t = Type::Bin; break;
    case 0xc7: case 0xc8: case 0xc9: t = Type::Ext; break;
    case 0xca: t = Type::Float32; break;
    case 0xcb: t = Type::Float64; break;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: t = Type::Uint; break;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: t = Type::Int; break;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: t = Type::Ext; break;
    case 0xd9: case 0xda: case 0xdb: t = Type::Str; break;
    case 0xdc: case 0xdd: t = Type::Array; break;
    default: t = Type::Map; break;  // 0xde, 0xdf
  }
  return true;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Str: return "str";
    case Type::Bin: return "bin";
    case Type::Map: return "map";
    case Type::Array: return "array";
    case Type::Float64: return "float64";
    case Type::Float32: return "float32";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Uint: return "uint";
    case Type::Nil: return "nil";
    case Type::Ext: return "ext";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns above.
  return "?";
}

Error InvalidPrefixError(uint8_t prefix) {
  static const char* kHex = "0123456789abcdef";
  std::string text = "invalid type prefix 0x";
  // Always two lower-case digits, so the prefix 0x07 prints as "0x07".
  text += kHex[prefix >> 4];
  text += kHex[prefix & 15];
  return Error(text);
}

Error TypeError(Type found, Type wanted) {
  return Error("found type \"" + std::string(TypeName(found)) + "\", wanted \"" +
               std::string(TypeName(wanted)) + "\"");
}

Error OverflowError(uint64_t value, int bits) {
  return Error(std::to_string(value) + " overflows uint" + std::to_string(bits));
}

Error NegativeError(int64_t value) {
  return Error("negative value " + std::to_string(value) + " for an unsigned field");
}

Result<Type> Reader::NextType() const {
  if (pos_ >= data_.size()) return Error(std::string(kErrShortBytes));
  Type t;
  if (!TypeOf(data_[pos_], t)) return InvalidPrefixError(data_[pos_]);
  return t;
}

Result<std::span<const uint8_t>> Reader::Take(size_t n) {
  // Checked before subspan, so a short input yields kErrShortBytes and leaves pos_ unchanged. The
  // span views data_ and copies nothing.
  if (Remaining() < n) return Error(std::string(kErrShortBytes));
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<uint64_t> Reader::ReadBigEndian(int bytes) {
  auto s = Take(size_t(bytes));
  if (!s) return s.error();
  uint64_t v = 0;
  // Most significant byte first, so 0x01 0x00 gives 256. Callers pass at most 8 bytes, which fits
  // in uint64_t.
  for (uint8_t b : *s) v = (v << 8) | b;
  return v;
}

Result<uint32_t> Reader::ReadLength(Type wanted) {
  auto t = NextType();
  if (!t) return t.error();
  if (*t != wanted) return TypeError(*t, wanted);
  // Safe to index: NextType succeeded, so pos_ is inside the data.
  uint8_t b = data_[pos_];
  int lengthBytes = 0;
  uint32_t n = 0;
  switch (wanted) {
    case Type::Str:
      if (b <= 0xbf) n = b & 0x1f;
      else lengthBytes = b == 0xd9 ? 1 : b == 0xda ? 2 : 4;
      break;
    case Type::Bin: lengthBytes = b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4; break;
    case Type::Array:
      if (b <= 0x9f) n = b & 0x0f;
      else lengthBytes = b == 0xdc ? 2 : 4;
      break;
    case Type::Map:
      if (b <= 0x8f) n = b & 0x0f;
      else lengthBytes = b == 0xde ? 2 : 4;
      break;
    // Types without a length give 0.
    default: break;
  }
  // Consumes the prefix byte before any length bytes are read.
  ++pos_;
  if (lengthBytes > 0) {
    auto v = ReadBigEndian(lengthBytes);
    if (!v) return v.error();
    n = uint32_t(*v);
  }
  return n;
}

Result<uint32_t> Reader::ReadMapHeader() { return ReadLength(Type::Map); }
Result<uint32_t> Reader::ReadArrayHeader() { return ReadLength(Type::Array); }

Result<uint64_t> Reader::ReadUint(int bits) {
  auto t = NextType();
  if (!t) return t.error();
  uint8_t b = data_[pos_];
  uint64_t value;
  if (*t == Type::Uint) {
    ++pos_;
    if (b <= 0x7f) {
      value = b;
    } else {
      // 0xcc through 0xcf map to 1, 2, 4 or 8 bytes.
      auto v = ReadBigEndian(1 << (b - 0xcc));
      if (!v) return v.error();
      value = *v;
    }
  } else if (*t == Type::Int) {
    ++pos_;
    int64_t signedValue;
    if (b >= 0xe0) {
      signedValue = int8_t(b);
    } else {
      int bytes = 1 << (b - 0xd0);
      auto v = ReadBigEndian(bytes);
      if (!v) return v.error();
      // Sign-extend from the value's width.
      int shift = 64 - bytes * 8;
      // For example, 0xd1 0xff 0x38 gives bytes 2 and shift 48. Shifting 0xff38 to the top and
      // arithmetically back yields -200, which is then rejected as negative. For 8 bytes the shift
      // would be 64, which C++ does not define, so the value is cast directly.
      signedValue = shift == 0 ? int64_t(*v) : int64_t(*v << shift) >> shift;
    }
    if (signedValue < 0) return NegativeError(signedValue);
    value = uint64_t(signedValue);
  } else {
    return TypeError(*t, Type::Uint);
  }
  // bits == 64 is skipped because a shift by 64 is undefined. With bits 8, the value 300 leaves 1
  // after the shift and fails.
  if (bits < 64 && value >> bits != 0) return OverflowError(value, bits);
  return value;
}

Result<bool> Reader::ReadBool() {
  auto t = NextType();
  if (!t) return t.error();
  if (*t != Type::Bool) return TypeError(*t, Type::Bool);
  // 0xc3 is true and 0xc2 is false.
  return data_[pos_++] == 0xc3;
}

Result<std::string> Reader::ReadStr() {
  auto n = ReadLength(Type::Str);
  if (!n) return n.error();
  auto s = Take(*n);
  if (!s) return s.error();
  return std::string(s->begin(), s->end());
}

Result<std::vector<uint8_t>> Reader::ReadBin() {
  auto n = ReadLength(Type::Bin);
  if (!n) return n.error();
  auto s = Take(*n);
  if (!s) return s.error();
  return std::vector<uint8_t>(s->begin(), s->end());
}

Result<std::string_view> Reader::ReadKey() {
  auto t = NextType();
  if (!t) return t.error();
  // Any other type is reported as if a str had been wanted.
  if (*t != Type::Str && *t != Type::Bin) return TypeError(*t, Type::Str);
  auto n = ReadLength(*t);
  if (!n) return n.error();
  auto s = Take(*n);
  if (!s) return s.error();
  // The view stays valid only as long as the input the Reader was built on.
  return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
}

Status Reader::Skip() {
  // Values still to skip; arrays and maps add their elements instead of recursing, so any
  // nesting depth is fine. Every value takes at least one byte, so the loop ends with the input.
  uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    auto t = NextType();
    if (!t) return t.error();
    uint8_t b = data_[pos_];
    size_t payload = 0;
    switch (*t) {
      case Type::Str:
      case Type::Bin: {
        auto n = ReadLength(*t);
        if (!n) return n.error();
        payload = *n;
        break;
      }
      case Type::Array: {
        auto n = ReadLength(*t);
        if (!n) return n.error();
        // Only adds the count here; the elements are consumed by later passes of the loop.
        pending += *n;
        break;
      }
      case Type::Map: {
        auto n = ReadLength(*t);
        if (!n) return n.error();
        // Each map entry is two values, a key and a value. The uint64_t product cannot overflow
        // from a 32-bit count.
        pending += uint64_t(*n) * 2;
        break;
      }
      case Type::Nil:
      case Type::Bool: ++pos_; break;
      case Type::Uint:
        ++pos_;
        // Fixints carry the value in the prefix and have no payload.
        if (b >= 0xcc) payload = size_t(1) << (b - 0xcc);
        break;
      case Type::Int:
        ++pos_;
        if (b < 0xe0) payload = size_t(1) << (b - 0xd0);
        break;
      case Type::Float32: ++pos_; payload = 4; break;
      case Type::Float64: ++pos_; payload = 8; break;
      case Type::Ext:
        ++pos_;
        if (b >= 0xd4) {
          // 0xd4 through 0xd8 give 1, 2, 4, 8 and 16 data bytes.
          payload = 1 + (size_t(1) << (b - 0xd4));  // type byte and 1, 2, 4, 8 or 16 data bytes
        } else {
          // 0xc7, 0xc8 and 0xc9 read a 1-, 2- or 4-byte length. The extra 1 in the payload is the
          // ext type byte.
          auto n = ReadBigEndian(1 << (b - 0xc7));
          if (!n) return n.error();
          payload = 1 + *n;
        }
        break;
    }
    if (payload > 0) {
      auto s = Take(payload);
      if (!s) return s.error();
    }
  }
  return Ok();
}

}  // namespace ferncask::msgpack
