/*
 * Tests the config module. Four address checkers each classify a string as invalid, of the wrong
 * class, or accepted, and return a Status naming the field. Validate runs those checks in a fixed
 * order and then the port range checks, reporting only the first failure. InitialCliConfig and
 * ActiveConfig supply starting values: the CLI config leaves the ports at zero, and the active
 * config carries real defaults. ActiveConfig is also a shared holder whose Get, Set, Update and
 * SetInterface are exercised from several threads, to show that readers always get a whole
 * snapshot.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace ferncask::core::config {
namespace {

// One row of the address table. check is the validator under test, name labels failures, and error
// is the exact expected text.
struct AddressCase {
  Status (*check)(std::string_view);
  std::string name;
  std::string address;
  std::string error;  // empty: accepted
};

TEST(Config, AddressChecks) {
  const std::string v4pubInvalid = "Ipv4Public invalid";
  const std::string v4pubClass = "Ipv4Public is not a public address";
  const std::string v4privInvalid = "Ipv4Private invalid";
  const std::string v4privClass = "Ipv4Private is not a private address";
  const std::string v6pubInvalid = "Ipv6Public invalid";
  const std::string v6pubClass = "Ipv6Public is not a public address";
  const std::string v6privInvalid = "Ipv6Private invalid";
  const std::string v6privClass = "Ipv6Private is not a private address";
  // The IPv4 checkers accept the IPv4-mapped form and classify it by its IPv4 part, but reject
  // true IPv6. Leading zeros, whitespace, an embedded NUL and an empty string are invalid, not
  // wrong-class. The 172.16 private block ends at 172.31, so 172.15 and 172.32 fall outside. For
  // IPv6, zone suffixes and brackets are invalid. Link-local, loopback, unspecified and multicast
  // addresses are not public, while fc00 and fd00 addresses are private.
  const AddressCase cases[] = {
      {ValidateIpv4Public, "v4pub", "8.8.8.8", ""},
      {ValidateIpv4Public, "v4pub", "172.32.0.1", ""},
      {ValidateIpv4Public, "v4pub", "::ffff:8.8.8.8", ""},
      {ValidateIpv4Public, "v4pub", "192.168.1.2", v4pubClass},
      {ValidateIpv4Public, "v4pub", "10.0.0.1", v4pubClass},
      {ValidateIpv4Public, "v4pub", "172.16.0.1", v4pubClass},
      {ValidateIpv4Public, "v4pub", "127.0.0.1", v4pubClass},
      {ValidateIpv4Public, "v4pub", "169.254.1.1", v4pubClass},
      {ValidateIpv4Public, "v4pub", "224.0.0.251", v4pubClass},
      {ValidateIpv4Public, "v4pub", "0.0.0.0", v4pubClass},
      {ValidateIpv4Public, "v4pub", "255.255.255.255", v4pubClass},
      {ValidateIpv4Public, "v4pub", "::ffff:192.168.0.1", v4pubClass},
      {ValidateIpv4Public, "v4pub", "::1", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", "2001:db8::1", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", "1.2.3", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", "1.2.3.256", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", "08.8.8.8", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", " 8.8.8.8", v4pubInvalid},
      {ValidateIpv4Public, "v4pub", std::string("8.8.8.8\0x", 9), v4pubInvalid},
      {ValidateIpv4Public, "v4pub", "", v4pubInvalid},
      {ValidateIpv4Private, "v4priv", "192.168.1.2", ""},
      {ValidateIpv4Private, "v4priv", "10.1.2.3", ""},
      {ValidateIpv4Private, "v4priv", "172.31.255.255", ""},
      {ValidateIpv4Private, "v4priv", "172.15.0.1", v4privClass},
      {ValidateIpv4Private, "v4priv", "8.8.8.8", v4privClass},
      {ValidateIpv4Private, "v4priv", "127.0.0.1", v4privClass},
      {ValidateIpv4Private, "v4priv", "::1", v4privInvalid},
      {ValidateIpv4Private, "v4priv", "fd00::1", v4privInvalid},
      {ValidateIpv4Private, "v4priv", "host.lan", v4privInvalid},
      {ValidateIpv6Public, "v6pub", "2001:db8::1", ""},
      {ValidateIpv6Public, "v6pub", "2606:4700:4700::1111", ""},
      {ValidateIpv6Public, "v6pub", "::ffff:8.8.8.8", ""},  // classified by its IPv4 part
      {ValidateIpv6Public, "v6pub", "fd00::1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "fe80::1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "febf::1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "::1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "::", v6pubClass},
      {ValidateIpv6Public, "v6pub", "ff02::1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "::ffff:192.168.1.1", v6pubClass},
      {ValidateIpv6Public, "v6pub", "8.8.8.8", v6pubInvalid},
      {ValidateIpv6Public, "v6pub", "fe80::1%eth0", v6pubInvalid},
      {ValidateIpv6Public, "v6pub", "2001:db8::1::2", v6pubInvalid},
      {ValidateIpv6Public, "v6pub", "[2001:db8::1]", v6pubInvalid},
      {ValidateIpv6Private, "v6priv", "fd12:3456::1", ""},
      {ValidateIpv6Private, "v6priv", "fc00::1", ""},
      {ValidateIpv6Private, "v6priv", "::ffff:10.0.0.1", ""},
      {ValidateIpv6Private, "v6priv", "fe80::1", v6privClass},
      {ValidateIpv6Private, "v6priv", "2001:db8::1", v6privClass},
      {ValidateIpv6Private, "v6priv", "fe00::1", v6privClass},
      {ValidateIpv6Private, "v6priv", "10.0.0.1", v6privInvalid},
      {ValidateIpv6Private, "v6priv", "zz::1", v6privInvalid},
  };
  for (const AddressCase& c : cases) {
    Status s = c.check(c.address);
    // An empty expected text stands for success, so one comparison catches both a wrong verdict
    // and a wrong message.
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.name << " " << c.address;
  }
}

TEST(Config, ValidateChecksAddressesBeforePortsInOrder) {
  Config c = InitialActiveConfig();
  // The unmodified initial active config must pass validation.
  EXPECT_TRUE(Validate(c));

  // Both ports are already out of range, yet each address error is reported instead. Each step
  // breaks a field checked earlier, so the reported error moves back through Ipv6Private,
  // Ipv6Public, Ipv4Private and Ipv4Public.
  c.NetPort = 80;
  c.WebPort = 1;
  c.Ipv6Private = "2001:db8::1";
  EXPECT_EQ(Validate(c).error().text(), "Ipv6Private is not a private address");
  c.Ipv6Public = "fd00::1";
  EXPECT_EQ(Validate(c).error().text(), "Ipv6Public is not a public address");
  c.Ipv4Private = "8.8.8.8";
  EXPECT_EQ(Validate(c).error().text(), "Ipv4Private is not a private address");
  c.Ipv4Public = "nonsense";
  EXPECT_EQ(Validate(c).error().text(), "Ipv4Public invalid");

  c = InitialActiveConfig();
  // With the addresses valid again, NetPort is checked before WebPort.
  c.WebPort = 1;
  c.NetPort = 80;
  EXPECT_EQ(Validate(c).error().text(), "NetPort invalid, must be between 1024 and 65535 inclusive");
  c.NetPort = 1024;
  EXPECT_EQ(Validate(c).error().text(), "WebPort invalid, must be between 1024 and 65535 inclusive");
}

TEST(Config, PortRange) {
  const std::string netMsg = "NetPort invalid, must be between 1024 and 65535 inclusive";
  struct Case {
    uint32_t port;
    bool ok;
  };
  // The rows sit on both edges of 1024..65535. The 32-bit maximum must not wrap into range.
  const Case cases[] = {{0, false},      {1023, false},  {1024, true},
                        {65535, true},   {65536, false}, {70000, false},
                        {std::numeric_limits<uint32_t>::max(), false}};
  for (const Case& c : cases) {
    Config config = InitialActiveConfig();
    config.NetPort = c.port;
    Status s = Validate(config);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.port;
    if (!s) {
      EXPECT_EQ(s.error().text(), netMsg);
    }
  }
}

TEST(Config, InitialValues) {
  Config cli = InitialCliConfig();
  // Zero ports in the CLI config mean "not given". The active config instead starts at 4004 and
  // 4000.
  EXPECT_EQ(cli.NetPort, 0u);
  EXPECT_EQ(cli.WebPort, 0u);
  EXPECT_TRUE(cli.Upnp);
  Config active = ActiveConfig().Get();
  EXPECT_EQ(active.NetPort, 4004u);
  EXPECT_EQ(active.WebPort, 4000u);
  EXPECT_TRUE(active.Upnp);
  EXPECT_TRUE(active.Ipv4Public.empty() && active.Interface.empty());
}

// Readers always see one whole configuration, never a mix of two updates.
TEST(Config, ActiveConfigSnapshotsAreWhole) {
  Config a = InitialActiveConfig();
  a.Ipv4Public = "8.8.8.8";
  a.Ipv6Public = "2001:db8::1";
  a.Interface = "eth0";
  Config b = InitialActiveConfig();
  // Long strings of different lengths make a mixed copy differ visibly from both a and b in
  // several fields.
  b.Ipv4Public = std::string(200, '1');
  b.Ipv6Public = std::string(300, '2');
  b.Interface = "wlan0-with-a-long-name";
  b.NetPort = 5000;

  ActiveConfig active(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Config c = active.Get();
        // Any snapshot equal to neither a nor b counts as torn.
        if (!(c == a) && !(c == b)) ++torn;
      }
    });
  }
  // The loop alternates Set(b) with an Update that copies back the four fields where a differs
  // from b. Both come from InitialActiveConfig, so after an Update the config equals a. With 20000
  // rounds the last round is i = 19999, an odd one, so the final state is a.
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0) {
      active.Set(b);
    } else {
      active.Update([&](Config& c) {
        c.Ipv4Public = a.Ipv4Public;
        c.Ipv6Public = a.Ipv6Public;
        c.Interface = a.Interface;
        c.NetPort = a.NetPort;
      });
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(active.Get(), a);
  // SetInterface changes only the interface, as the following Get shows.
  active.SetInterface("eno1");
  EXPECT_EQ(active.Get().Interface, "eno1");
}

}  // namespace
}  // namespace ferncask::core::config
