#include "core/hashany/hashany.h"

namespace ferncask::core::hashany {
namespace {

// Decodes the UTF-8 character at s[i]: its code point and byte length. Bytes that start no
// valid character (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// cut-off sequences) count as one character U+FFFD of one byte.
char32_t DecodeCharacter(std::string_view s, size_t i, size_t& length) {
  constexpr char32_t kReplacement = 0xfffd;
  const auto byte = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t b0 = byte(i);
  length = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp, min;
  if ((b0 & 0xe0) == 0xc0) { n = 2; cp = b0 & 0x1f; min = 0x80; }
  else if ((b0 & 0xf0) == 0xe0) { n = 3; cp = b0 & 0x0f; min = 0x800; }
  else if ((b0 & 0xf8) == 0xf0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return kReplacement;
  if (i + n > s.size()) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kReplacement;
  length = n;
  return cp;
}

}  // namespace

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length;
    char32_t cp = DecodeCharacter(text, i, length);
    out.push_back(uint8_t(cp));
    out.insert(out.end(), length - 1, 0);
    i += length;
  }
}

CacheHash Fnv1(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h *= 0x100000001b3ull;
    h ^= b;
  }
  CacheHash out(8);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(h >> (56 - 8 * i));
  return out;
}

}  // namespace ferncask::core::hashany
