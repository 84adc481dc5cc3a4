/*
 * Checks protocol version negotiation. resolveVersions expands each min/max range into a
 * descending list of versions. MutualVersion picks the highest version both sides list, or returns
 * an error naming both sides' versions.
 */
#include <gtest/gtest.h>

#include "core/protocol/protocol.h"
#include "types/net_peer.h"

namespace ferncask::core::protocol {
namespace {

TEST(Protocol, ResolveVersions) {
  struct Case {
    types::VersionRanges ranges;
    std::vector<uint16_t> want;
  } cases[] = {
      {{{1, 1}}, {1}},
      {{{1, 3}}, {3, 2, 1}},
      {{{3, 1}, {2, 2}}, {3, 2, 2, 1}},
      {{{2}}, {}},
      {{}, {}},
      {{{5, 2, 4}}, {5, 4, 3, 2}},  // smallest and largest entries bound the range
  };
  // A one-entry range such as {2} yields nothing, and overlapping ranges keep duplicates: {3,1}
  // plus {2,2} gives 3,2,2,1.
  for (const Case& c : cases) EXPECT_EQ(resolveVersions(c.ranges), c.want);
}

TEST(Protocol, MutualVersion) {
  EXPECT_EQ(*MutualVersion({{1, 3}}), 1);
  EXPECT_EQ(*MutualVersion({{3, 1}, {2, 2}}), 1);
  EXPECT_EQ(*MutualVersion({{1, 5}}, {{4, 9}}), 5);

  auto none = MutualVersion({{2}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no mutual supported protocol version found. We support [1], they support [].");
  none = MutualVersion({{2, 3}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no mutual supported protocol version found. We support [1], they support [3 2].");
  EXPECT_EQ(HighestVersion(), 1);
}

TEST(Protocol, WideRangesFromAPeerStayCheap) {
  // Many ranges over every version would expand to billions of entries.
  types::VersionRanges wide(100000, std::vector<uint16_t>{2, 65535});
  // Each range covers 65534 versions, so 100000 of them total 6553400000; the error reports that
  // count instead of listing them.
  auto none = MutualVersion(wide);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no mutual supported protocol version found. We support [1], they support [6553400000 "
            "versions].");
  wide.push_back({0, 1});
  EXPECT_EQ(*MutualVersion(wide), 1);
}

}  // namespace
}  // namespace ferncask::core::protocol
