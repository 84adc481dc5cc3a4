/*
 * Finds the node's network interface and its addresses, and reacts when the addresses or the
 * network port change. ListInterfaces groups getifaddrs entries by interface name. ChooseInterface
 * and AssignAddresses pick one interface and fill the active config's address slots, except those
 * given on the command line. CheckIpPortChange compares the active config with the last values
 * stored in the server bucket. Changed addresses renew the web server certificate and restart the
 * server, and any change is sent to every known peer. It prints the URL banner when due, then
 * stores the current values for the next check.
 */
#include "core/task/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/chain/chain.h"
#include "core/conn/replay.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/store/store.h"
#include "types/net_peer.h"

namespace ferncask::core::task {
namespace {

std::mutex checkMu;        // CheckIpPortChange runs one at a time
// Read and written only under checkMu.
bool bannerDue = true;     // the first check after start-up always prints the banner

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  // An address of another family gives an empty string.
  return text;
}

bool Excluded(const std::string& name) {
  // These names are skipped only in the automatic choice; an interface named on the command line
  // is still used.
  return name == "docker0" || name.starts_with("br-") || name.starts_with("veth");
}

std::string LastText(kv::Bucket& server, const uint8_t* key) {
  // Each of these keys is a single byte.
  auto value = server.Get(db::Name(key, 1));
  return value ? std::string(value->begin(), value->end()) : std::string();
}

std::string HostPort(const std::string& address, uint32_t port) {
  // An IPv6 address is bracketed: "fe80::1" with port 8443 gives "[fe80::1]:8443".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error(std::string("list network interfaces: ") + std::strerror(errno));
  std::vector<Interface> out;
  auto find = [&](const std::string& name) -> Interface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    return out.emplace_back(Interface{.name = name});
  };
  // Entries come per address; the first entry of a name (its link-layer one) gives its place.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& i = find(a->ifa_name);
    i.up = a->ifa_flags & IFF_UP;
    i.running = a->ifa_flags & IFF_RUNNING;
    i.multicast = a->ifa_flags & IFF_MULTICAST;
    i.loopback = a->ifa_flags & IFF_LOOPBACK;
    // An entry without an address still creates its interface and sets its flags.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    i.addresses.push_back(AddressText(a->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

const Interface* ChooseInterface(const std::vector<Interface>& interfaces, const std::string& named) {
  if (!named.empty()) {
    for (const auto& i : interfaces) {
      if (i.name == named) return &i;
    }
    // After logging, the automatic choice below still runs.
    log::Error("failed to find network interface with name from CLI options", {{"interface", named}});
  }
  for (const auto& i : interfaces) {
    // The first interface in list order that passes every test is chosen.
    if (i.up && i.running && i.multicast && !i.loopback && !Excluded(i.name)) return &i;
  }
  return nullptr;
}

void AssignAddresses(const Interface& chosen, const config::Config& cli, config::Config& active) {
  // A later address of the same kind overwrites an earlier one, so the last match wins; for
  // example, of two private IPv6 addresses, the second is kept.
  for (const std::string& ip : chosen.addresses) {
    // The else-if chain puts each address into the first kind that accepts it and whose
    // command-line value is empty.
    if (cli.Ipv4Public.empty() && config::ValidateIpv4Public(ip)) {
      active.Ipv4Public = ip;
    } else if (cli.Ipv4Private.empty() && config::ValidateIpv4Private(ip)) {
      active.Ipv4Private = ip;
    } else if (cli.Ipv6Public.empty() && config::ValidateIpv6Public(ip)) {
      active.Ipv6Public = ip;
    } else if (cli.Ipv6Private.empty() && config::ValidateIpv6Private(ip)) {
      active.Ipv6Private = ip;
    }
  }
}

Status CheckNetworkInterfacesFrom(const std::vector<Interface>& interfaces) {
  const config::Config& cli = config::CliConfig();
  const Interface* chosen = ChooseInterface(interfaces, cli.Interface);
  // With no usable interface, the active config is left as it is, and the check still succeeds.
  if (chosen == nullptr) return Ok();
  config::Active().Update([&](config::Config& active) {
    active.Interface = chosen->name;
    AssignAddresses(*chosen, cli, active);
  });
  return Ok();
}

Status CheckNetworkInterfaces() {
  auto interfaces = ListInterfaces();
  if (!interfaces) return interfaces.error();
  return CheckNetworkInterfacesFrom(*interfaces);
}

std::string Banner(const config::Config& active) {
  std::string out = "========================= Web App URLs =========================\n";
  const std::pair<const char*, const std::string*> rows[] = {
      {"IPv4Public:  https://", &active.Ipv4Public},
      {"IPv4Private: https://", &active.Ipv4Private},
      {"IPv6Public:  https://", &active.Ipv6Public},
      {"IPv6Private: https://", &active.Ipv6Private},
  };
  for (const auto& [label, address] : rows) {
    // Rows with an empty address are left out; every row uses the web port.
    if (!address->empty()) out += label + HostPort(*address, active.WebPort) + "\n";
  }
  out += std::string(64, '=') + "\n";
  return out;
}

void broadcastIpPortChange() {
  const config::Config active = config::Active().Get();
  // The port is cut to 16 bits.
  const types::Net_UpdatePeerInfo info{.NetPort = uint16_t(active.NetPort),
                                       .Ipv4Public = active.Ipv4Public,
                                       .Ipv4Private = active.Ipv4Private,
                                       .Ipv6Public = active.Ipv6Public,
                                       .Ipv6Private = active.Ipv6Private};
  const types::Net_Parcel parcel{.Ac = conn::kActionUpdatePeerInfo, .Pl = types::Encode(info)};
  // Each peer with a stored network record is sent the parcel through DeliverWithReplay.
  for (const auto& [peerId, net] : db::GetAllPeerNet()) conn::DeliverWithReplay(peerId, net, parcel);
}

Status CheckIpPortChange() {
  std::lock_guard lock(checkMu);
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("database not open");
  std::string last[4];
  std::optional<uint16_t> lastPort;
  const uint8_t* keys[4] = {db::kLastIpv4PublicKey, db::kLastIpv4PrivateKey, db::kLastIpv6PublicKey,
                            db::kLastIpv6PrivateKey};
  Status read = store->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    if (server == nullptr) return Error("bucket path reached nil segment");
    for (int i = 0; i < 4; i++) last[i] = LastText(*server, keys[i]);
    // The port is stored as two big-endian bytes; a value of any other size counts as no stored
    // port.
    if (auto port = server->Get(db::kLastNetPortKey); port && port->size() == 2) {
      lastPort = uint16_t((*port)[0] << 8 | (*port)[1]);
    }
    return Ok();
  });
  if (!read) return read;

  const config::Config active = config::Active().Get();
  const std::string current[4] = {active.Ipv4Public, active.Ipv4Private, active.Ipv6Public, active.Ipv6Private};
  bool addressesChanged = false;
  // Compared as text. On the first check nothing is stored, so any non-empty address counts as a
  // change.
  for (int i = 0; i < 4; i++) addressesChanged |= last[i] != current[i];
  if (addressesChanged) {
    (void)store::GenerateWebServerCert();
    chain::RestartServer();
    bannerDue = true;
  }
  // With no stored port, 0 is used, so any nonzero port is broadcast on the first check.
  if (addressesChanged || active.NetPort != lastPort.value_or(0)) broadcastIpPortChange();
  if (bannerDue) {
    bannerDue = false;
    std::fputs(Banner(active).c_str(), stdout);
    std::fflush(stdout);
  }
  // Stored last. If this fails, the next check sees the same change again and repeats the
  // broadcast.
  return store->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    if (server == nullptr) return Error("bucket path reached nil segment");
    for (int i = 0; i < 4; i++) {
      if (auto st = server->Put(db::Name(keys[i], 1), Bytes(current[i].begin(), current[i].end())); !st) return st;
    }
    const uint16_t port = uint16_t(active.NetPort);
    // Big-endian: port 8443 is stored as 0x20 0xFB.
    return server->Put(db::kLastNetPortKey, Bytes{uint8_t(port >> 8), uint8_t(port)});
  });
}

}  // namespace ferncask::core::task
