/*
 * Tests the byte helpers in util. Room IDs are checked to be the hash of the member keys sorted by
 * unsigned byte order and joined with no separator, so member order does not matter but duplicates
 * do. HashFile is checked against HashBytes on the same content, along with its error texts and
 * its closing of descriptors. Hex, decimal and random-ID text formats are checked exactly.
 * HashFileTest gives each test a temporary directory named after the process ID, which TearDown
 * removes.
 */
#include "core/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ferncask::core::util {
namespace {

namespace fs = std::filesystem;

// Decodes hex or records a failure and returns empty bytes, so expected values can be written
// inline.
Bytes Hex(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes{};
}

// Since 0x0b is below 0xaa, kB sorts before kA whatever the order passed in.
const Bytes kA(64, 0xaa);
const Bytes kB(64, 0x0b);

TEST(RoomId, DependsOnMembersNotOrder) {
  auto ab = RoomId({kA, kB});
  auto ba = RoomId({kB, kA});
  EXPECT_EQ(ab.id.size(), 32u);
  EXPECT_EQ(ab.id, ba.id);
  EXPECT_EQ(ab.sorted, (std::vector<Bytes>{kB, kA}));
  EXPECT_EQ(ba.sorted, ab.sorted);

  Bytes joined = kB;
  joined.insert(joined.end(), kA.begin(), kA.end());
  // The ID is the hash of the 128 bytes kB then kA.
  EXPECT_EQ(ab.id, HashBytes(joined));

  // A duplicate is a different member list.
  auto aab = RoomId({kA, kA, kB});
  EXPECT_NE(aab.id, ab.id);
  // The duplicate stays in the sorted list, so the hash covers 192 bytes instead of 128.
  EXPECT_EQ(aab.sorted, (std::vector<Bytes>{kB, kA, kA}));
}

// Whichever order they are passed in, {0x01} sorts before {0x01, 0x00} because a prefix comes
// first, and the hash covers the three bytes 01 01 00.
TEST(RoomId, UnsignedByteOrderPrefixFirst) {
  for (const auto& ids : {std::vector<Bytes>{{0x01}, {0x01, 0x00}},
                          std::vector<Bytes>{{0x01, 0x00}, {0x01}}}) {
    auto r = RoomId(ids);
    EXPECT_EQ(r.sorted, (std::vector<Bytes>{{0x01}, {0x01, 0x00}}));
    EXPECT_EQ(r.id, HashBytes(Bytes{0x01, 0x01, 0x00}));
  }
  // 0x80 is above 0x7f; a signed comparison would put it first.
  auto r = RoomId({{0x80}, {0x7f}});
  EXPECT_EQ(r.sorted, (std::vector<Bytes>{{0x7f}, {0x80}}));
  EXPECT_EQ(r.id, HashBytes(Bytes{0x7f, 0x80}));
}

// Fixed digests for the empty input and "abc" pin down the hash function itself, not just
// agreement with another helper.
TEST(Hash, KnownDigests) {
  EXPECT_EQ(HexEncode(HashBytes({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(HexEncode(HashBytes(Bytes(abc.begin(), abc.end()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at once from sharing a directory.
    dir_ = fs::temp_directory_path() / ("fc_util_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const Bytes& content) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return p;
  }

  fs::path dir_;
};

TEST_F(HashFileTest, WholeContent) {
  auto empty = HashFile(Write("empty", {}));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(*empty, HashBytes({}));

  // Larger than one read chunk and not a multiple of it.
  Bytes big(200'003);
  // A pattern that does not repeat per chunk, so chunks read out of order or twice would change
  // the hash; for example i = 251 gives 7781 + 1 = 7782, stored as 102.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + i / 251);
  auto hashed = HashFile(Write("big", big));
  ASSERT_TRUE(hashed.ok()) << hashed.error().text();
  EXPECT_EQ(*hashed, HashBytes(big));
}

TEST_F(HashFileTest, Errors) {
  fs::path missing = dir_ / "missing";
  auto r = HashFile(missing);
  ASSERT_FALSE(r.ok());
  // A missing file fails at open, and the message is the step, the path and the system error text.
  EXPECT_EQ(r.error().text(), "open " + missing.string() + ": No such file or directory");

  auto d = HashFile(dir_);
  ASSERT_FALSE(d.ok());
  // A directory opens but fails at the first read.
  EXPECT_EQ(d.error().text(), "read " + dir_.string() + ": Is a directory");
}

// Counts the entries in /proc/self/fd before and after 50 successful and 50 failing hashes; any
// path that leaves a descriptor open makes the count grow.
TEST_F(HashFileTest, ClosesFileOnEveryPath) {
  fs::path file = Write("f", {1, 2, 3});
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  auto before = open_fds();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(HashFile(file).ok());
    EXPECT_FALSE(HashFile(dir_).ok());
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(BytesToStr, Decimal) {
  EXPECT_EQ(BytesToStr({}), "");
  EXPECT_EQ(BytesToStr(Bytes{7}), "7");
  // Each byte is written in decimal with single spaces between and no padding.
  EXPECT_EQ(BytesToStr(Bytes{0x0a, 0xff, 0x00}), "10 255 0");
}

// Each ID must read back as exactly 16 numbers from 0 to 255, and 20 calls must all differ.
TEST(RidStr, SixteenRandomBytes) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = RidStr();
    ASSERT_TRUE(id.ok());
    std::istringstream in(*id);
    int n = 0, count = 0;
    while (in >> n) {
      EXPECT_GE(n, 0);
      EXPECT_LE(n, 255);
      ++count;
    }
    EXPECT_EQ(count, 16) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0x0f, 0xff}), "00ab0fff");
  EXPECT_EQ(HexEncode({}), "");
  EXPECT_EQ(Hex("00AB0fFf"), (Bytes{0x00, 0xab, 0x0f, 0xff}));
  EXPECT_EQ(Hex(""), Bytes{});

  struct Bad {
    const char* in;
    const char* error;
  };
  // Odd length is reported before any digit is checked, so "abc" gets the length error; "0x12"
  // fails on the 'x' and "a " on the space.
  for (const Bad& b : {Bad{"abc", "odd length hex string"}, Bad{"0g", "invalid hex digit"},
                       Bad{"g0", "invalid hex digit"}, Bad{"0x12", "invalid hex digit"},
                       Bad{"a ", "invalid hex digit"}}) {
    auto r = HexDecode(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().text(), b.error) << b.in;
  }
}

}  // namespace
}  // namespace ferncask::core::util
