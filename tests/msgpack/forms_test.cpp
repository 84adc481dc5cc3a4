// Encodings at every size boundary, made by an independent implementation.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "msgpack/reader.h"
#include "msgpack/writer.h"
#include "types/stored.h"

namespace ferncask::msgpack {
namespace {

// Two lowercase digits per byte, high nibble first, in the same form as the case file's hex
// strings.
std::string Hex(std::span<const uint8_t> b) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {kHex[x >> 4], kHex[x & 15]};
  return s;
}

// A missing case file records a failure and yields an empty array, and the checked > 0 expectation
// then fails as well.
nlohmann::json Cases() {
  std::ifstream in(FERNCASK_TESTDATA "/msgpack-forms.json");
  if (!in) {
    ADD_FAILURE() << "cannot open " FERNCASK_TESTDATA "/msgpack-forms.json";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(in)["cases"];
}

// The full encoding that a sized case describes: its header, then the content.
Buffer BuildSized(const nlohmann::json& c) {
  const std::string group = c["group"];
  const uint32_t n = c["length"];
  Buffer out;
  if (group == "str") {
    const std::string desc = c["desc"];
    std::string text;
    // Text built from the three-byte sequence is 10 copies plus "a" (31 bytes) when n is 31, and
    // otherwise 11 copies (33 bytes) whatever n is.
    if (desc.find("\xe2\x82\xac") != std::string::npos) {
      for (int i = 0; i < (n == 31 ? 10 : 11); ++i) text += "\xe2\x82\xac";
      if (n == 31) text += "a";
    } else {
      text.assign(n, 'a');
    }
    AppendStr(out, text);
  } else if (group == "bin") {
    AppendBin(out, Buffer(n, 0));
  } else if (group == "array") {
    // Arrays hold n nils; maps hold n entries keyed k0, k1, and so on, so that every key is
    // distinct.
    AppendArrayHeader(out, n);
    for (uint32_t i = 0; i < n; ++i) AppendNil(out);
  } else {
    AppendMapHeader(out, n);
    for (uint32_t i = 0; i < n; ++i) {
      AppendStr(out, "k" + std::to_string(i));
      AppendNil(out);
    }
  }
  return out;
}

TEST(MsgpackForms, MatchTheIndependentEncoder) {
  int checked = 0;
  for (const auto& c : Cases()) {
    const std::string group = c["group"], desc = c["desc"];
    SCOPED_TRACE(group + ": " + desc);
    Buffer out;
    if (group == "uint") {
      // Values are stored as JSON strings so that full 64-bit numbers survive parsing; the uint
      // case also round-trips through ReadUint(64).
      AppendUint(out, std::stoull(c["value"].get<std::string>()));
      EXPECT_EQ(Hex(out), c["hex"]);
      Reader r(out);
      auto v = r.ReadUint(64);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(std::to_string(*v), c["value"]);
    } else if (group == "int") {
      AppendInt(out, std::stoll(c["value"].get<std::string>()));
      EXPECT_EQ(Hex(out), c["hex"]);
      Reader r(out);
      // Skip must consume exactly the encoded bytes, leaving nothing behind.
      EXPECT_TRUE(r.Skip().ok());
      EXPECT_EQ(r.Remaining(), 0u);
    } else if (group == "nil") {
      AppendNil(out);
      EXPECT_EQ(Hex(out), c["hex"]);
    } else if (group == "bool") {
      AppendBool(out, c["value"] == "true");
      EXPECT_EQ(Hex(out), c["hex"]);
      Reader r(out);
      EXPECT_EQ(*r.ReadBool(), c["value"] == "true");
    } else if (group == "record") {
      types::PeerPing ping;
      // A default PeerPing is used unless the description names PeerPing, in which case Ok is true
      // and Latency is 5.
      if (desc.find("PeerPing") != std::string::npos) ping = {.Ok = true, .Latency = 5};
      EXPECT_EQ(Hex(types::Encode(ping)), c["hex"]);
    } else {
      Buffer full = BuildSized(c);
      const std::string header = c["header_hex"];
      // Only the header's length in bytes is compared, which is half its count of hex digits; the
      // full hex is compared only when the case provides it.
      EXPECT_EQ(Hex(std::span(full).first(header.size() / 2)), header);
      EXPECT_EQ(full.size(), c["total_len"].get<size_t>());
      if (c.contains("hex")) {
        EXPECT_EQ(Hex(full), c["hex"]);
      }
      Reader r(full);
      EXPECT_TRUE(r.Skip().ok());
      EXPECT_EQ(r.Remaining(), 0u);
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(MsgpackReader, ErrorReasons) {
  struct Case {
    const char* name;
    Buffer input;
    int bits;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, 16, "too few bytes left to read object"},
      {"cut uint 16", {0xcd, 0x01}, 16, "too few bytes left to read object"},
      {"never-used byte", {0xc1}, 16, "invalid type prefix 0xc1"},
      {"float64", {0xcb, 0, 0, 0, 0, 0, 0, 0, 0}, 16, "found type \"float64\", wanted \"uint\""},
      {"nil", {0xc0}, 16, "found type \"nil\", wanted \"uint\""},
      {"str", {0xa1, 'x'}, 16, "found type \"str\", wanted \"uint\""},
      {"70000 in 16 bits", {0xce, 0x00, 0x01, 0x11, 0x70}, 16, "70000 overflows uint16"},
      {"-1", {0xff}, 16, "negative value -1 for an unsigned field"},
      {"int 64 negative", {0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}, 64,
       "negative value -256 for an unsigned field"},
  };
  // Each input is read as an unsigned value of the given bit width, and it must fail with exactly
  // the wanted text.
  for (const auto& c : cases) {
    Reader r(c.input);
    auto v = r.ReadUint(c.bits);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().text(), c.want) << c.name;
  }
}

// Signed encodings that hold non-negative values are accepted as unsigned: an int8 holding 10, and
// an int64 holding its maximum.
TEST(MsgpackReader, SignedFormsOfUnsignedValues) {
  const Buffer int8ten = {0xd0, 0x0a}, int64big = {0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Reader a(int8ten), b(int64big);
  EXPECT_EQ(*a.ReadUint(16), 10u);
  EXPECT_EQ(*b.ReadUint(64), 0x7fffffffffffffffull);
}

TEST(MsgpackReader, SkipsAnyNestingWithoutRecursion) {
  Buffer deep(1'000'000, 0x91);  // a million nested one-element arrays...
  deep.push_back(0xc0);          // ...around a nil
  Reader r(deep);
  EXPECT_TRUE(r.Skip().ok());
  EXPECT_EQ(r.Remaining(), 0u);

  // Without the nil, the million headers enclose nothing, so Skip must run out of bytes.
  deep.pop_back();
  Reader cut(deep);
  EXPECT_EQ(cut.Skip().error().text(), "too few bytes left to read object");

  // Huge declared counts end with the input, not with a loop over the count.
  const Buffer huge = {0xdf, 0xff, 0xff, 0xff, 0xff, 0xc0};
  Reader h(huge);
  EXPECT_FALSE(h.Skip().ok());

  const Buffer mixed = {0x83, 0xa1, 'a', 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xc4, 1, 9,
                        0xd6, 1, 1, 2, 3, 4, 0xc7, 2, 5, 1, 2, 0x92, 0xca, 0, 0, 0, 0, 0xe0, 0xff};
  Reader m(mixed);
  EXPECT_TRUE(m.Skip().ok());
  // One byte remains because Skip consumes a single complete object and stops in front of the
  // trailing byte.
  EXPECT_EQ(m.Remaining(), 1u);
}

}  // namespace
}  // namespace ferncask::msgpack
