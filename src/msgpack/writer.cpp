/*
 * Encodes MessagePack values by appending to a byte Buffer. Integers, strings, binaries, arrays
 * and maps each pick their form by comparing the value or length with the limits of each form,
 * smallest first. Only headers are written for arrays and maps; the caller must append exactly
 * count elements after an array header, or twice count values after a map header.
 */
#include "msgpack/writer.h"

namespace ferncask::msgpack {
namespace {

void PutBigEndian(Buffer& out, uint64_t v, int bytes) {
  // Emits the low `bytes` bytes of v, highest first. For a negative value cast to uint64_t, those
  // low bytes are its two's complement: -200 over 2 bytes gives 0xff 0x38.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Header of a sized value: the fixed form when `fixBase` is given and the length fits it,
// else the 8-, 16- or 32-bit length form (`code8` == 0 means there is no 8-bit form).
void AppendSizedHeader(Buffer& out, uint32_t n, int fixBase, uint32_t fixMax, uint8_t code8,
                       uint8_t code16, uint8_t code32) {
  // fixBase -1 marks a type with no fixed form (bin). For example, a 40-byte str exceeds 31 and
  // becomes 0xd9 0x28.
  if (fixBase >= 0 && n <= fixMax) {
    out.push_back(uint8_t(fixBase | n));
  } else if (code8 != 0 && n <= 0xff) {
    out.push_back(code8);
    out.push_back(uint8_t(n));
  } else if (n <= 0xffff) {
    out.push_back(code16);
    PutBigEndian(out, n, 2);
  } else {
    out.push_back(code32);
    PutBigEndian(out, n, 4);
  }
}

}  // namespace

void AppendNil(Buffer& out) { out.push_back(0xc0); }

void AppendBool(Buffer& out, bool v) { out.push_back(v ? 0xc3 : 0xc2); }

void AppendUint(Buffer& out, uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(uint8_t(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    out.push_back(uint8_t(v));
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    PutBigEndian(out, v, 2);
  } else if (v <= 0xffffffff) {
    out.push_back(0xce);
    PutBigEndian(out, v, 4);
  } else {
    out.push_back(0xcf);
    PutBigEndian(out, v, 8);
  }
}

void AppendInt(Buffer& out, int64_t v) {
  // A non-negative value takes the unsigned forms, so 5 is the single byte 0x05.
  if (v >= 0) return AppendUint(out, uint64_t(v));
  if (v >= -32) {
    // -32 to -1 fit the negative fixint byte itself; for example, -1 is 0xff.
    out.push_back(uint8_t(int8_t(v)));
  } else if (v >= INT8_MIN) {
    out.push_back(0xd0);
    PutBigEndian(out, uint64_t(v), 1);
  } else if (v >= INT16_MIN) {
    out.push_back(0xd1);
    PutBigEndian(out, uint64_t(v), 2);
  } else if (v >= INT32_MIN) {
    out.push_back(0xd2);
    PutBigEndian(out, uint64_t(v), 4);
  } else {
    out.push_back(0xd3);
    PutBigEndian(out, uint64_t(v), 8);
  }
}

void AppendStr(Buffer& out, std::string_view v) {
  AppendSizedHeader(out, uint32_t(v.size()), 0xa0, 31, 0xd9, 0xda, 0xdb);
  out.insert(out.end(), v.begin(), v.end());
}

void AppendBin(Buffer& out, std::span<const uint8_t> v) {
  AppendSizedHeader(out, uint32_t(v.size()), -1, 0, 0xc4, 0xc5, 0xc6);
  out.insert(out.end(), v.begin(), v.end());
}

void AppendArrayHeader(Buffer& out, uint32_t count) {
  // Arrays and maps have no 8-bit form, so a count of 16 goes straight to 0xdc 0x00 0x10.
  AppendSizedHeader(out, count, 0x90, 15, 0, 0xdc, 0xdd);
}

void AppendMapHeader(Buffer& out, uint32_t count) {
  AppendSizedHeader(out, count, 0x80, 15, 0, 0xde, 0xdf);
}

}  // namespace ferncask::msgpack
