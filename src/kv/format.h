#pragma once
// On-disk layout of the database file: little-endian fixed-size pages, two meta pages, then
// branch, leaf, freelist and overflow pages. All loads go through memcpy, so no pointer into the
// file needs any alignment.

#include <cstdint>
#include <bit>
#include <cstring>
#include <span>

namespace ferncask::kv {

using Bytes = std::span<const uint8_t>;

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint64_t kNoFreelist = 0xFFFFFFFFFFFFFFFFull;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaSize = 64;  // meta fields from offset 16, checksum included
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (1u << 31) - 2;
inline constexpr int kMaxTreeDepth = 64;

inline uint16_t Load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t Load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t Load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

inline uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Unsigned bytewise order, a proper prefix first.
inline int CompareKeys(Bytes a, Bytes b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct Meta {
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t pgid = 0;
  uint64_t txid = 0;
};

// Checks magic, version and checksum of the meta page at p (a whole page start); returns the
// error text of the first failed test, or nullptr when valid.
inline const char* ParseMeta(const uint8_t* p, Meta* m) {
  const uint8_t* f = p + kPageHeaderSize;
  if (Load32(f) != kMagic) return "invalid database";
  if (Load32(f + 4) != kVersion) return "version mismatch";
  if (Load64(f + 56) != Fnv1a64(f, 56)) return "checksum error";
  m->page_size = Load32(f + 8);
  m->flags = Load32(f + 12);
  m->root = Load64(f + 16);
  m->sequence = Load64(f + 24);
  m->freelist = Load64(f + 32);
  m->pgid = Load64(f + 40);
  m->txid = Load64(f + 48);
  return nullptr;
}

// Writes a whole meta page image (id = txid % 2) into p, which holds at least 80 zeroed bytes.
inline void EncodeMeta(const Meta& m, uint8_t* p) {
  Store64(p, m.txid % 2);
  Store16(p + 8, kMetaPage);
  uint8_t* f = p + kPageHeaderSize;
  Store32(f, kMagic);
  Store32(f + 4, kVersion);
  Store32(f + 8, m.page_size);
  Store32(f + 12, m.flags);
  Store64(f + 16, m.root);
  Store64(f + 24, m.sequence);
  Store64(f + 32, m.freelist);
  Store64(f + 40, m.pgid);
  Store64(f + 48, m.txid);
  Store64(f + 56, Fnv1a64(f, 56));
}

}  // namespace ferncask::kv
