#pragma once
// Reading MessagePack values from the front of a byte sequence. Every read checks the input's
// length and the value's type and returns an error value; nothing here can crash on bad input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace ferncask::msgpack {

enum class Type { Str, Bin, Map, Array, Float64, Float32, Bool, Int, Uint, Nil, Ext };

std::string_view TypeName(Type t);

// Reasons of decoding errors.
inline constexpr std::string_view kErrShortBytes = "too few bytes left to read object";
Error InvalidPrefixError(uint8_t prefix);
Error TypeError(Type found, Type wanted);
Error OverflowError(uint64_t value, int bits);
Error NegativeError(int64_t value);

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // The type of the next value, without consuming it.
  Result<Type> NextType() const;

  Result<uint32_t> ReadMapHeader();
  Result<uint32_t> ReadArrayHeader();
  // An unsigned integer that must fit `bits` bits; any integer form with a value that is
  // not negative is accepted.
  Result<uint64_t> ReadUint(int bits);
  Result<bool> ReadBool();
  Result<std::string> ReadStr();
  Result<std::vector<uint8_t>> ReadBin();
  // A map key: a str or bin form. The view points into the input.
  Result<std::string_view> ReadKey();
  // Skips one value of any type, nested arrays and maps included, without recursion.
  Status Skip();

  size_t Offset() const { return pos_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  Result<uint64_t> ReadBigEndian(int bytes);
  // Reads the length of a sized value of the `wanted` type and checks that the input holds
  // `length * minElementSize` more bytes.
  Result<uint32_t> ReadLength(Type wanted);
  Result<std::span<const uint8_t>> Take(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace ferncask::msgpack
