#include <gtest/gtest.h>

#include "core/conn/test_node.h"
#include "core/crypto/crypto.h"
#include "core/datetime/datetime.h"
#include "core/task/task.h"

namespace ferncask::core::task {
namespace {

namespace dt = datetime;

TEST(AsymmetricKeyPairs, AddsTodaysPairAndForgetsWeekOldOnes) {
  testnode::TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  auto zone = dt::LocateZone("Europe/Berlin");
  ASSERT_TRUE(zone);
  const dt::DateTime now = dt::FromLocal(dt::LocalTime(date::local_days(date::year(2026) / 3 / 30) +
                                                       std::chrono::hours(1)),
                                         *zone);
  const dt::DateTime today = dt::StartOfDay(now);
  // Pairs made at midnight 6 and 7 calendar days ago (across the change to summer time), and
  // one under a short key.
  const Bytes sixDays = dt::ToIndex(today.AddDays(-6));
  const Bytes sevenDays = dt::ToIndex(today.AddDays(-7));
  const Bytes shortKey{0x01};
  const types::Ed25519KeyPair old{.PublicKey = Bytes(32, 1), .PrivateKey = Bytes(64, 2)};
  for (const Bytes& key : {sixDays, sevenDays, shortKey}) {
    ASSERT_TRUE(testnode::Put({db::kKeyPairsBucket}, key, old));
  }

  ASSERT_TRUE(AsymmetricKeyPairsAt(now));
  auto keys = testnode::Keys({db::kKeyPairsBucket});
  // In key order: six days ago, today, and the short key (which never expires).
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], sixDays);
  EXPECT_EQ(keys[2], shortKey);
  // The new pair: keyed by today's local midnight, a working Ed25519 pair.
  EXPECT_EQ(keys[1].size(), dt::kIndexSize);
  EXPECT_EQ(dt::FromUnixMsByte(keys[1]).UnixMilli(), today.UnixMilli());
  types::Ed25519KeyPair made;
  ASSERT_TRUE(testnode::Get({db::kKeyPairsBucket}, keys[1], made));
  auto sig = crypto::Ed25519Sign(made.PrivateKey, Bytes{1, 2, 3});
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(made.PublicKey, Bytes{1, 2, 3}, *sig));

  // A day later the six-day-old pair has turned seven.
  ASSERT_TRUE(AsymmetricKeyPairsAt(now.AddDays(1)));
  keys = testnode::Keys({db::kKeyPairsBucket});
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), sixDays), 0);
  testnode::CloseNode();
}

}  // namespace
}  // namespace ferncask::core::task
