/*
 * Checks the chain's hooks. With an empty setup, RestartServer does nothing and SendParcelToAll
 * reports "hook not set". With hooks set through InitChain, each call reaches its hook with its
 * arguments intact.
 */
#include "core/chain/chain.h"

#include <gtest/gtest.h>

namespace ferncask::core::chain {
namespace {

TEST(Chain, UnsetHooksAreHarmless) {
  InitChain({});
  RestartServer();
  Status s = SendParcelToAll(3, {1, 2});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "hook not set");
}

TEST(Chain, HooksReachTheirTargets) {
  int restarts = 0;
  uint16_t code = 0;
  std::vector<uint8_t> record;
  InitChain({.restartServer = [&] { ++restarts; },
             .sendParcelToAll = [&](uint16_t c, std::vector<uint8_t> r) -> Status {
               code = c;
               record = std::move(r);
               return Error("no sessions");
             }});
  RestartServer();
  Status s = SendParcelToAll(7, {0x81, 0xa1});
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(record, (std::vector<uint8_t>{0x81, 0xa1}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no sessions");  // the hook's own error comes back unchanged
  // Clears the hooks so that no later test can call lambdas that capture this test's local
  // variables after they are gone.
  InitChain({});
}

}  // namespace
}  // namespace ferncask::core::chain
