// Chat latency and throughput across three real nodes: messages written in A's web session,
// received in B's and C's sessions (each following the room with the chat on screen). Also the
// time of one durable commit on the same disk, measured in the same run: the floor under any
// message, which is stored before it is announced.
// Usage: chat_bench [latency-messages] [burst-messages]. Prints figures; fails nothing.

#include <algorithm>
#include <cstdio>
#include <map>

#include "kv/db.h"
#include "support/e2e_chat.h"

using namespace ferncask;
using namespace ferncask::e2e;

namespace {

// When each bench message reached a session, by text.
class Arrivals {
 public:
  void Watch(WebClient& client) {
    client.OnParcel([this](const types::Web_Parcel& p, Clock::time_point at) {
      if (p.Ac != kRoomMessageAction) return;
      types::WebDown_RoomMessage m;
      if (!types::Decode(p.Pl, m)) return;
      std::lock_guard lock(mu_);
      for (const auto& [id, data] : m.Data) {
        if (!at_.contains(data.Text)) at_[data.Text] = at;
      }
      cv_.notify_all();
    });
  }
  std::optional<Clock::time_point> Wait(const std::string& text, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return at_.contains(text); })) return std::nullopt;
    return at_[text];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> at_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One put in one update transaction, on a database in the same temporary folder the nodes use.
std::vector<double> CommitTimes(int n) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-commit-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  std::vector<double> times;
  {
    auto db = kv::Db::Open(tmpl + "/database");
    if (!db) return {};
    const uint8_t bucket[] = {1};
    (void)(*db)->Update([&](kv::Tx& tx) -> Status {
      auto made = tx.CreateBucketIfNotExists(bucket);
      if (!made) return made.error();
      return Ok();
    });
    for (int i = 0; i < n; i++) {
      Bytes key(8);
      for (int b = 0; b < 8; b++) key[b] = uint8_t(i >> (8 * (7 - b)));
      Bytes value(200, uint8_t(i));
      const auto begin = Clock::now();
      (void)(*db)->Update([&](kv::Tx& tx) -> Status { return tx.Bucket(bucket)->Put(key, value); });
      times.push_back(Ms(Clock::now() - begin));
    }
  }
  std::filesystem::remove_all(tmpl);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int latencyMessages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int burstMessages = argc > 2 ? std::atoi(argv[2]) : 500;

  NodeProcess a{"alice"}, b{"bob"}, c{"carol"};
  for (NodeProcess* n : {&a, &b, &c}) {
    if (!n->prepared() || !n->Start()) {
      std::fprintf(stderr, "node %s did not start\n%s", n->name().c_str(), n->Log().c_str());
      return 1;
    }
  }
  WebClient ca(a), cb(b), cc(c);
  if (Introduce(a, ca, b, cb).empty() || Introduce(a, ca, c, cc).empty()) {
    std::fprintf(stderr, "introduction failed\n%s%s", a.Log().c_str(), b.Log().c_str());
    return 1;
  }
  const std::string room = JoinRoom(ca, {&b, &c}, "bench");
  if (room.empty() || JoinRoom(cb, {&a, &c}, "bench") != room || JoinRoom(cc, {&a, &b}, "bench") != room ||
      !Follow(ca, room, true) || !Follow(cb, room, true) || !Follow(cc, room, true)) {
    std::fprintf(stderr, "room set-up failed\n");
    return 1;
  }
  Arrivals atB, atC;
  atB.Watch(cb);
  atC.Watch(cc);
  auto send = [&](const std::string& text) {
    ca.Send(kRoomMessageAction, types::WebUp_RoomMessage{.RoomId = room, .Create = {.Text = text}});
  };

  // Warm-up, then one message at a time.
  for (int i = 0; i < 10; i++) {
    const std::string text = "warm-" + std::to_string(i);
    send(text);
    atB.Wait(text);
    atC.Wait(text);
  }
  std::vector<double> toB, toC;
  for (int i = 0; i < latencyMessages; i++) {
    const std::string text = "one-" + std::to_string(i);
    const auto sent = Clock::now();
    send(text);
    auto b1 = atB.Wait(text), c1 = atC.Wait(text);
    if (!b1 || !c1) {
      std::fprintf(stderr, "message %d lost\n", i);
      return 1;
    }
    toB.push_back(Ms(*b1 - sent));
    toC.push_back(Ms(*c1 - sent));
  }

  // A burst: everything at once, until the last one has reached both.
  const auto burstStart = Clock::now();
  for (int i = 0; i < burstMessages; i++) send("burst-" + std::to_string(i));
  Clock::time_point last = burstStart;
  for (int i = 0; i < burstMessages; i++) {
    const std::string text = "burst-" + std::to_string(i);
    auto b1 = atB.Wait(text, 120s), c1 = atC.Wait(text, 120s);
    if (!b1 || !c1) {
      std::fprintf(stderr, "burst message %d lost\n", i);
      return 1;
    }
    last = std::max({last, *b1, *c1});
  }
  const double burstSeconds = Ms(last - burstStart) / 1000;

  const auto commits = CommitTimes(100);
  std::printf("messages one at a time: %d, burst: %d\n", latencyMessages, burstMessages);
  std::printf("latency A->B  p50 %7.2f ms  p99 %7.2f ms\n", Percentile(toB, 0.5), Percentile(toB, 0.99));
  std::printf("latency A->C  p50 %7.2f ms  p99 %7.2f ms\n", Percentile(toC, 0.5), Percentile(toC, 0.99));
  std::printf("sustained     %7.1f messages/s (burst reached both B and C in %.2f s)\n",
              burstMessages / burstSeconds, burstSeconds);
  if (!commits.empty()) {
    std::printf("one durable commit  p50 %7.2f ms  p99 %7.2f ms (same disk, same run)\n",
                Percentile(commits, 0.5), Percentile(commits, 0.99));
  }
  return 0;
}
