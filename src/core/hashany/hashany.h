#pragma once
// Cache hashes: a 64-bit FNV-1 hash of a value's canonical encoding. The web app stores the hash
// of each list or value it holds and sends it back, so that the node answers only with what
// changed. The canonical encoding carries no type tags, lengths or separators: records give
// their fields in table order, maps their values ordered by key, texts one byte per byte of
// UTF-8 (the low 8 bits of the code point where a character starts, 0 for the bytes after it).

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "types/record.h"

namespace ferncask::core::hashany {

using types::CacheHash;

void AppendText(std::vector<uint8_t>& out, std::string_view text);
CacheHash Fnv1(const std::vector<uint8_t>& bytes);

namespace detail {

template <class T>
void AppendBigEndian(std::vector<uint8_t>& out, T v) {
  for (int shift = int(sizeof(T)) * 8 - 8; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

template <class T>
void AppendCanonical(std::vector<uint8_t>& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    AppendBigEndian(out, std::make_unsigned_t<T>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendText(out, v);
  } else if constexpr (std::is_same_v<T, types::Bytes>) {
    out.insert(out.end(), v.begin(), v.end());
  } else if constexpr (types::detail::IsVector<T>::value) {
    for (const auto& e : v) AppendCanonical(out, e);
  } else if constexpr (types::detail::IsMap<T>::value) {
    // Values ordered by the canonical form of their keys; the keys themselves are left out.
    std::vector<std::pair<std::vector<uint8_t>, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, value] : v) {
      std::vector<uint8_t> k;
      AppendText(k, key);
      entries.emplace_back(std::move(k), &value);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& e : entries) AppendCanonical(out, *e.second);
  } else {
    static_assert(types::Record<T>, "no canonical form for this type");
    types::ForEachField<T>([&](const auto& f) { AppendCanonical(out, v.*f.member); });
  }
}

}  // namespace detail

// The cache hash of a value: 8 bytes, or empty when the canonical form has no bytes (an empty
// list, map or record). A text always hashes, the empty text to the FNV offset basis.
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
CacheHash Hash(const T& value) {
  std::vector<uint8_t> canonical;
  detail::AppendCanonical(canonical, value);
  if (canonical.empty()) return {};
  return Fnv1(canonical);
}

inline CacheHash Hash(std::string_view text) {
  std::vector<uint8_t> canonical;
  AppendText(canonical, text);
  return Fnv1(canonical);
}

}  // namespace ferncask::core::hashany
