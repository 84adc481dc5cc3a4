// Address tracking: the interface and addresses the node takes, the banner, and what a change
// of addresses or port sets off.

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>

#include "core/chain/chain.h"
#include "core/config/config.h"
#include "core/conn/conn.h"
#include "core/store/store.h"
#include "core/task/address.h"
#include "support/web_fixture.h"
#include "types/net_parcel.h"
#include "types/net_peer.h"

namespace ferncask::core::task {
namespace {

using config::Config;
using namespace std::chrono_literals;

// Builds an eligible interface that is up, running and multicast; tests then switch one flag to
// make it ineligible.
Interface Up(std::string name, std::vector<std::string> addresses = {}) {
  return {.name = std::move(name), .up = true, .running = true, .multicast = true, .addresses = std::move(addresses)};
}

TEST(Address, InterfaceChoice) {
  Interface down = Up("eth9");
  down.up = false;
  Interface lo = Up("lo");
  lo.loopback = true;
  Interface noMulticast = Up("tun0");
  noMulticast.multicast = false;
  const std::vector<Interface> list = {lo, Up("docker0"), Up("br-1a2b"), Up("veth7c"), down, noMulticast, Up("br0"), Up("eth0")};

  // Loopback, down and non-multicast interfaces are skipped, docker0, br-1a2b and veth7c are
  // passed over, and br0 is chosen over eth0.
  const Interface* chosen = ChooseInterface(list, "");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name, "br0");
  // A named interface is taken as it is, even when it would not be chosen.
  EXPECT_EQ(ChooseInterface(list, "eth9")->name, "eth9");
  // An unknown name falls back to the automatic choice rather than failing.
  EXPECT_EQ(ChooseInterface(list, "missing")->name, "br0");
  // Nothing eligible gives nullptr.
  EXPECT_EQ(ChooseInterface({lo, down}, ""), nullptr);
}

TEST(Address, AddressesGoToTheKindsTheCommandLineLeftOpen) {
  const Interface eth = Up("eth0", {"1.2.3.4", "10.0.0.5", "fe80::1", "2a00:1450::1", "fd00::1", "10.0.0.6",
                                    "127.0.0.1"});
  Config active;
  active.Ipv6Public = "2a00:1450::9";  // a kind with no address keeps its value only if none comes
  // The empty command line config leaves every kind open, so each one is set from the interface.
  AssignAddresses(eth, Config{}, active);
  EXPECT_EQ(active.Ipv4Public, "1.2.3.4");
  EXPECT_EQ(active.Ipv4Private, "10.0.0.6");  // the last one of a kind wins
  EXPECT_EQ(active.Ipv6Public, "2a00:1450::1");
  EXPECT_EQ(active.Ipv6Private, "fd00::1");

  Config cli;
  cli.Ipv4Private = "192.168.1.2";
  cli.Ipv6Public = "2a00:1450::7";
  Config fixed;
  fixed.Ipv4Private = cli.Ipv4Private;
  fixed.Ipv6Public = cli.Ipv6Public;
  // Kinds the command line set keep their values; only Ipv4Public and Ipv6Private are filled from
  // the interface.
  AssignAddresses(eth, cli, fixed);
  EXPECT_EQ(fixed.Ipv4Private, "192.168.1.2");
  EXPECT_EQ(fixed.Ipv6Public, "2a00:1450::7");
  EXPECT_EQ(fixed.Ipv4Public, "1.2.3.4");
  EXPECT_EQ(fixed.Ipv6Private, "fd00::1");
}

TEST(Address, Banner) {
  Config c;
  c.WebPort = 4000;
  c.Ipv4Public = "1.2.3.4";
  c.Ipv6Private = "fd00::1";
  // Only the kinds that have an address are listed; IPv6 goes in brackets, and each URL carries
  // the web port.
  EXPECT_EQ(Banner(c),
            "========================= Web App URLs =========================\n"
            "IPv4Public:  https://1.2.3.4:4000\n"
            "IPv6Private: https://[fd00::1]:4000\n"
            "================================================================\n");
}

std::vector<std::string> ServerCertIps() {
  std::vector<std::string> ips;
  const auto server = store::WebServer();
  const uint8_t* p = server->cert.data();
  // d2i_X509 advances p; a certificate that does not decode gives an empty list.
  X509* cert = d2i_X509(nullptr, &p, long(server->cert.size()));
  if (cert == nullptr) return ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_IPADD) continue;
    char text[INET6_ADDRSTRLEN] = "";
    // A 4-byte address is IPv4 and anything else IPv6; inet_ntop prints IPv6 in compressed lower
    // case, as fd00::1.
    inet_ntop(name->d.iPAddress->length == 4 ? AF_INET : AF_INET6, name->d.iPAddress->data, text, sizeof text);
    ips.push_back(text);
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return ips;
}

TEST(Address, ChangesRenewTheCertificateAndAnnounceToEveryPeer) {
  testsupport::TempNode node;
  ASSERT_TRUE(node.ok());
  // Short dial timeouts keep attempts at the unreachable peer brief.
  conn::SetTimeouts({.io = 5s, .handshake = 5s, .dial = 1s, .dialFallback = 1s});
  std::atomic<int> restarts{0};
  // Counts server restarts instead of restarting anything.
  chain::InitChain({.restartServer = [&] { ++restarts; }});
  // A peer that cannot be reached: announcements wait in its queue.
  const Bytes peer(32, 7);
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(peer);
    if (!bucket) return bucket.error();
    (void)db::CreateNestedBuckets(tx);
    return (*bucket)->Put(db::kPeerNetKey, types::Encode(types::PeerNet{
        .NetPort = 1, .Ip = "127.0.0.1", .SharedSecret = Bytes(32, 1)}));
  }));
  auto announcements = [&] {
    std::vector<types::Net_UpdatePeerInfo> out;
    (void)db::Store()->View([&](kv::Tx& tx) -> Status {
      auto queue = db::BucketPath(tx, {db::kPeersBucket, peer, db::kReplaysBucket});
      if (!queue) return queue.error();
      return (*queue)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> v) {
        types::PeerReplay replay;
        types::Net_Parcel parcel;
        types::Net_UpdatePeerInfo info;
        // Walks the replay queue, decoding each replay, its parcel and, for parcels with Ac 3, the
        // peer-info payload; anything that fails to decode is skipped.
        if (v && types::Decode(*v, replay) && types::Decode(replay.Parcel, parcel) && parcel.Ac == 3 &&
            types::Decode(parcel.Pl, info)) {
          out.push_back(info);
        }
        return Ok();
      });
    });
    return out;
  };
  auto waitAnnouncements = [&](size_t n) {
    // Polls up to 300 times at 10 ms, about 3 seconds, because the queue may fill after
    // CheckIpPortChange returns.
    for (int i = 0; i < 300 && announcements().size() < n; i++) usleep(10000);
    return announcements();
  };
  auto check = [&] {
    testing::internal::CaptureStdout();
    // The banner goes to stdout, captured here; deferred stores are awaited so the new certificate
    // can be read.
    EXPECT_TRUE(CheckIpPortChange());
    store::WaitForDeferredStores();
    return testing::internal::GetCapturedStdout();
  };

  config::Active().Update([](Config& c) {
    c.Ipv4Private = "192.168.1.10";
    c.NetPort = 4100;
    c.WebPort = 4000;
  });
  EXPECT_EQ(check(), Banner(config::Active().Get()));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ServerCertIps(), std::vector<std::string>{"192.168.1.10"});
  auto queued = waitAnnouncements(1);
  ASSERT_EQ(queued.size(), 1u);
  // The announcement carries only the set fields, the net port and the private IPv4.
  EXPECT_EQ(queued[0], (types::Net_UpdatePeerInfo{.NetPort = 4100, .Ipv4Private = "192.168.1.10"}));

  // Nothing changed: nothing happens.
  EXPECT_EQ(check(), "");
  EXPECT_EQ(restarts, 1);

  // Only the port: announced, nothing renewed, no banner.
  const Bytes certBefore = store::WebServer()->cert;
  config::Active().Update([](Config& c) { c.NetPort = 4200; });
  EXPECT_EQ(check(), "");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(store::WebServer()->cert, certBefore);
  queued = waitAnnouncements(2);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].NetPort, 4200);

  // A new address: new certificate, restart, banner, announcement.
  config::Active().Update([](Config& c) { c.Ipv6Private = "fd00::1"; });
  const std::string banner = check();
  EXPECT_NE(banner.find("IPv6Private: https://[fd00::1]:4000\n"), std::string::npos) << banner;
  EXPECT_EQ(restarts, 2);
  // The renewed certificate lists both private addresses, IPv4 first.
  EXPECT_EQ(ServerCertIps(), (std::vector<std::string>{"192.168.1.10", "fd00::1"}));
  queued = waitAnnouncements(3);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[2].Ipv6Private, "fd00::1");
  // Resets the chain hooks and the active config, which are process-wide, so later tests don't see
  // this test's restart counter or addresses.
  chain::InitChain({});
  config::Active().Set(config::InitialActiveConfig());
}

}  // namespace
}  // namespace ferncask::core::task
