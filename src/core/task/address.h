#pragma once
// Keeping the node's own addresses current: which interface and addresses it has, and, when
// they or the net port changed, a new web server certificate, the web app's addresses on the
// console and an announcement to every peer.

#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/util/error.h"

namespace ferncask::core::task {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false, running = false, multicast = false, loopback = false;
  std::vector<std::string> addresses;  // IP addresses with a netmask, in their usual text form
};

// The machine's interfaces, in the order the system lists them.
Result<std::vector<Interface>> ListInterfaces();

// The interface chosen from `interfaces` (the named one when it exists, else the automatic
// choice), or nullptr. Logs when a named interface is missing.
const Interface* ChooseInterface(const std::vector<Interface>& interfaces, const std::string& named);

// Assigns the interface's addresses to the kinds the command line left open.
void AssignAddresses(const Interface& chosen, const config::Config& cli, config::Config& active);

// Reads the interfaces into the active configuration.
Status CheckNetworkInterfaces();
// The same with a given list of interfaces (tests).
Status CheckNetworkInterfacesFrom(const std::vector<Interface>& interfaces);

// Compares addresses and net port with those recorded last; renews the certificate and
// restarts the web server on an address change, announces any change to every peer, prints
// the banner when due and records the current values.
Status CheckIpPortChange();

// The web app's addresses as printed on standard output.
std::string Banner(const config::Config& active);

// Sends this node's addresses and port to every peer, with replay.
void broadcastIpPortChange();

}  // namespace ferncask::core::task
