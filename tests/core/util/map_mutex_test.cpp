#include "core/util/map_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ferncask::core::util {
namespace {

TEST(MapMutex, SingleSteps) {
  mapMutex<std::string, std::string> m;
  EXPECT_EQ(m.GetL("x"), "");
  EXPECT_EQ(m.GetOkL("x"), std::make_pair(std::string(), false));
  EXPECT_FALSE(m.HasL("x"));

  m.SetL("x", "1");
  m.SetL("x", "2");
  EXPECT_EQ(m.GetL("x"), "2");
  EXPECT_EQ(m.GetOkL("x"), std::make_pair(std::string("2"), true));
  // A present empty value is told apart from a missing key.
  m.SetL("empty", "");
  EXPECT_EQ(m.GetOkL("empty"), std::make_pair(std::string(), true));

  m.DeleteL("x");
  m.DeleteL("never there");
  EXPECT_FALSE(m.HasL("x"));
  EXPECT_TRUE(m.HasL("empty"));

  MapMutex<std::string, std::shared_ptr<int>> sessions;
  EXPECT_EQ(sessions.GetL("none"), nullptr);
}

TEST(MapMutex, WritersAndWalkersInParallel) {
  MapMutex<std::string, int> m;
  constexpr int kWriters = 4;
  constexpr int kKeys = 500;
  std::atomic<bool> done{false};
  std::atomic<int> bad_walks{0};

  // A walker holds the read lock over a whole pass and must see a consistent map: every value
  // equals its key's number.
  std::thread walker([&] {
    while (!done) {
      m.ReadLock();
      for (const auto& [k, v] : m.Map) {
        if (std::to_string(v) != k.substr(k.find(':') + 1)) ++bad_walks;
      }
      m.ReadUnlock();
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&m, w] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(w) + ":" + std::to_string(i);
        m.SetL(key, i);
        EXPECT_EQ(m.GetL(key), i);
        if (i % 2 == 1) m.DeleteL(key);
      }
      // Several steps under one write lock.
      m.WriteLock();
      std::string key = std::to_string(w) + ":" + "0";
      if (m.Has(key)) m.Set(key, m.Get(key));
      m.WriteUnlock();
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  walker.join();

  EXPECT_EQ(bad_walks, 0);
  EXPECT_EQ(m.Map.size(), size_t{kWriters * kKeys / 2});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(m.HasL(std::to_string(w) + ":" + std::to_string(i)), i % 2 == 0);
    }
  }
}

}  // namespace
}  // namespace ferncask::core::util
