#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/conn/test_node.h"
#include "core/datetime/datetime.h"
#include "core/task/candidates.h"

namespace ferncask::core::task {
namespace {

namespace dt = datetime;

// A loopback TCP listener that takes and drops connections, to see handshakes being started.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

  // Accepts one connection within the timeout and closes it; false when none came.
  bool AcceptOne(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Candidates, ExpiresOldAndUndecodableCandidatesAndRetriesTheRest) {
  testnode::TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  auto zone = dt::LocateZone("Europe/Berlin");
  ASSERT_TRUE(zone);
  // Noon the day after the change to summer time: 60 calendar days back is 12:00 winter time,
  // one hour less than 60 times 24 hours, so the "and a second" case tells the two apart.
  const dt::DateTime now = dt::FromLocal(
      dt::LocalTime(date::local_days(date::year(2026) / 3 / 30) + std::chrono::hours(12)), *zone);

  struct Case {
    const char* name;
    int ageDays;
    int extraSeconds;  // added to the creation time
    bool kept;
  };
  const Case cases[] = {
      {"59 days", 59, 0, true},
      {"exactly 60 days", 60, 0, true},
      {"60 days and a second", 60, -1, false},
      {"61 days", 61, 0, false},
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<types::Candidate> candidates;
  for (size_t i = 0; i < std::size(cases); i++) {
    listeners.push_back(std::make_unique<Listener>());
    ASSERT_NE(listeners.back()->port(), 0);
    const uint64_t created = dt::ToUnix(now.AddDays(-cases[i].ageDays)) + cases[i].extraSeconds;
    candidates.push_back({.NetPort = listeners.back()->port(),
                          .Ipv4Public = "127.0.0.1",
                          .Name = cases[i].name,
                          .PublicKey = Bytes(32, uint8_t(i + 1)),
                          .Created = created});
    ASSERT_TRUE(testnode::PutCandidate(candidates.back()));
  }
  const Bytes brokenKey(32, 0xee);
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kCandidatesBucket)->Put(brokenKey, Bytes{0xc1});
  }));

  CandidatesAt(now);

  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    types::Candidate stored;
    EXPECT_EQ(testnode::Get({db::kCandidatesBucket}, candidates[i].PublicKey, stored), cases[i].kept);
    if (cases[i].kept) {
      EXPECT_EQ(stored, candidates[i]);
      EXPECT_TRUE(listeners[i]->AcceptOne(5000)) << "no handshake was started";
    }
  }
  // The kept ones were dialled by now; the expired ones get no attempt.
  for (size_t i = 0; i < std::size(cases); i++) {
    if (!cases[i].kept) {
      EXPECT_FALSE(listeners[i]->AcceptOne(500)) << cases[i].name;
    }
  }
  auto keys = testnode::Keys({db::kCandidatesBucket});
  EXPECT_EQ(std::count(keys.begin(), keys.end(), brokenKey), 0);
  EXPECT_EQ(keys.size(), 2u);
  testnode::CloseNode();
}

TEST(Candidates, MissingBucketEndsQuietly) {
  testnode::TempDir dir;
  ASSERT_TRUE(testnode::OpenNode(dir.path()));
  ASSERT_TRUE(db::Store()->Update([](kv::Tx& tx) { return tx.DeleteBucket(db::kCandidatesBucket); }));
  Candidates();
  EXPECT_TRUE(testnode::Keys({db::kCandidatesBucket}).empty());
  testnode::CloseNode();
}

}  // namespace
}  // namespace ferncask::core::task
