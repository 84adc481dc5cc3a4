/*
 * Checks the hashes that hashany computes over text, bytes, lists, maps and stored record types.
 * Each value first becomes canonical bytes: text per code point, numbers at fixed width, and
 * record fields and map values joined with no separators. Map keys are left out of the bytes but
 * set the order of the values. Those bytes are hashed to eight bytes. Bytes, lists and maps with
 * no canonical bytes get an empty hash, while an empty text still hashes.
 */
#include "core/hashany/hashany.h"

#include <gtest/gtest.h>

#include "types/stored.h"

namespace ferncask::core::hashany {
namespace {

using types::Bytes;

// Two lowercase hex digits per byte, high half first.
std::string Hex(const Bytes& b) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {kHex[x >> 4], kHex[x & 15]};
  return s;
}

// Exposes the canonical bytes of a text, as they are fed to the hash.
std::vector<uint8_t> Canonical(std::string_view text) {
  std::vector<uint8_t> out;
  AppendText(out, text);
  return out;
}

TEST(Hashany, TextHashes) {
  EXPECT_EQ(Hex(Hash("abc")), "d8dcca186bafadcb");
  // The empty text has an encoding with no bytes: the hash is the offset basis.
  EXPECT_EQ(Hex(Hash("")), "cbf29ce484222325");
  // A std::string and a string literal hash alike.
  EXPECT_EQ(Hash(std::string("abc")), Hash("abc"));
}

TEST(Hashany, TextCanonicalForm) {
  struct Case {
    std::string text;
    std::vector<uint8_t> want;
  };
  // The cases show each code point becoming its low byte plus zero bytes up to its UTF-8 length.
  // Each invalid byte counts as U+FFFD and becomes the single byte 0xfd.
  const Case cases[] = {
      {"abc", {'a', 'b', 'c'}},
      {"\xc3\xa9", {0xe9, 0x00}},                 // U+00E9
      {"\xc4\x80", {0x00, 0x00}},                 // U+0100
      {"\xc8\x80", {0x00, 0x00}},                 // U+0200
      {"\xe2\x82\xac!", {0xac, 0x00, 0x00, '!'}},  // U+20AC then ASCII
      {"\xf0\x9f\x98\x80", {0x00, 0x00, 0x00, 0x00}},  // U+1F600
      {"\xff" "a", {0xfd, 'a'}},                  // a byte that starts nothing counts as U+FFFD
      {"\xc3", {0xfd}},                           // cut-off sequence
      {"\xc0\xaf", {0xfd, 0xfd}},                 // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.text), c.want) << Hex(Bytes(c.text.begin(), c.text.end()));
  // U+0100 and U+0200 share a canonical form and so share a hash.
  EXPECT_EQ(Hash("\xc4\x80"), Hash("\xc8\x80"));
}

TEST(Hashany, MapsIgnoreKeysButOrderByThem) {
  types::PeerMeta entry{.Name = "x", .Created = 7};
  std::map<std::string, types::PeerMeta> underA{{"a", entry}}, underB{{"b", entry}};
  // The same value under different keys hashes the same.
  EXPECT_EQ(Hash(underA), Hash(underB));

  types::PeerMeta other{.Name = "y", .Created = 8};
  std::map<std::string, types::PeerMeta> ab{{"a", entry}, {"b", other}};
  std::map<std::string, types::PeerMeta> ba{{"b", other}, {"a", entry}};
  std::map<std::string, types::PeerMeta> swapped{{"a", other}, {"b", entry}};
  EXPECT_EQ(Hash(ab), Hash(ba));
  // Swapping which value sits under which key changes the order of the values, and so the hash.
  EXPECT_NE(Hash(ab), Hash(swapped));
}

TEST(Hashany, RecordsConcatenateFieldsWithoutSeparators) {
  types::Candidate a{.Ipv4Public = "ab", .Ipv4Private = "c"};
  types::Candidate b{.Ipv4Public = "a", .Ipv4Private = "bc"};
  // The fields ab and c give the same bytes as a and bc.
  EXPECT_EQ(Hash(a), Hash(b));
  a.NetPort = 1;
  // A change in one fixed-width number is enough to split the hashes.
  EXPECT_NE(Hash(a), Hash(b));

  // Numbers have fixed widths: a PeerPing is 1 + 4 bytes.
  std::vector<uint8_t> canonical;
  detail::AppendCanonical(canonical, types::PeerPing{.Ok = true, .Latency = 0x01020304});
  // The bool takes one byte and Latency four, most significant byte first.
  EXPECT_EQ(canonical, (std::vector<uint8_t>{1, 1, 2, 3, 4}));
}

TEST(Hashany, EmptyCompoundValuesHaveNoHash) {
  EXPECT_TRUE(Hash(std::map<std::string, types::Device>{}).empty());
  EXPECT_TRUE(Hash(std::vector<std::string>{}).empty());
  // Empty strings contribute no bytes, so a list of them counts as empty.
  EXPECT_TRUE(Hash(std::vector<std::string>{"", ""}).empty());
  EXPECT_TRUE(Hash(Bytes{}).empty());
  // Bytes hash like the text made of the same bytes.
  EXPECT_EQ(Hash(Bytes{'a', 'b', 'c'}), Hash("abc"));
  // A record with numbers always has bytes, even at zero.
  EXPECT_EQ(Hash(types::PeerPing{}).size(), 8u);
}

}  // namespace
}  // namespace ferncask::core::hashany
