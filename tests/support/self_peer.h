#pragma once
// A node in this process that is stored as its own peer: its TCP server identifies the
// connections it dials to itself, so deliveries, replays and pings can be watched arriving.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/conn/conn.h"
#include "core/conn/test_node.h"
#include "core/crypto/crypto.h"
#include "core/net/net.h"
#include "core/store/store.h"

namespace ferncask::testsupport {

using namespace std::chrono_literals;

// Parcels of this action code are recorded by the server.
inline constexpr uint16_t kRecordedAction = 9;

class SelfPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::conn::SetTimeouts({.io = 30s, .handshake = 30s, .dial = 1s, .dialFallback = 1s});
    ASSERT_TRUE(testnode::OpenNode(dir_.path()));
    own_ = core::store::PeerId();
    secret_ = *core::crypto::RandomBytes(32);
    core::net::Handlers handlers = core::net::DefaultHandlers();
    handlers[kRecordedAction] = [this](core::conn::Parconn&, const Bytes& payload) -> Status {
      std::lock_guard lock(mu_);
      got_.push_back(payload);
      return Ok();
    };
    auto server = core::net::Server::Listen(0, std::move(handlers));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->Start();
    online_ = {.NetPort = server_->port(), .Ip = "127.0.0.1", .Ipv4Private = "127.0.0.1", .SharedSecret = secret_};
    offline_ = online_;
    offline_.NetPort = testnode::FreePort();  // nothing listens there
    ASSERT_TRUE(AddPeer(own_, online_));
  }
  void TearDown() override {
    server_->Stop();
    EXPECT_TRUE(server_->WaitIdle(10s));
    server_.reset();
    testnode::CloseNode();
  }

  // Stores a peer with its network record and its replays and pings buckets.
  static Status AddPeer(const Bytes& peer, const types::PeerNet& net) {
    if (auto st = testnode::PutPeer(peer, net); !st) return st;
    return core::db::Store()->Update([](kv::Tx& tx) { return core::db::CreateNestedBuckets(tx); });
  }

  // The payloads received so far, once there are `n` of them (or after 5 seconds).
  std::vector<Bytes> Got(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (got_.size() >= n) break;
      }
      usleep(10000);
    }
    std::lock_guard lock(mu_);
    return got_;
  }

  // The payloads of the parcels queued for `peer`, in queue order.
  std::vector<Bytes> Queued(const Bytes& peer) {
    std::vector<Bytes> out;
    for (const Bytes& key : testnode::Keys({core::db::kPeersBucket, peer, core::db::kReplaysBucket})) {
      types::PeerReplay replay;
      types::Net_Parcel parcel;
      if (testnode::Get({core::db::kPeersBucket, peer, core::db::kReplaysBucket}, key, replay) &&
          types::Decode(replay.Parcel, parcel)) {
        out.push_back(parcel.Pl);
      }
    }
    return out;
  }

  testnode::TempDir dir_;
  Bytes own_, secret_;
  types::PeerNet online_, offline_;
  std::unique_ptr<core::net::Server> server_;
  std::mutex mu_;
  std::vector<Bytes> got_;
};

}  // namespace ferncask::testsupport
