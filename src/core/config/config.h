#pragma once
// The run-time configuration: what the command line fixed (CliConfig) and the effective
// values (ActiveConfig), and the checks of ports and own addresses.

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace ferncask::core::config {

inline constexpr uint16_t kDefaultNetPort = 4004;
inline constexpr uint16_t kDefaultWebPort = 4000;

struct Config {
  // Ports are valid only within 1024..65535, but they are held wider than 16 bits: a value
  // from the command line above 65535 must reach `Validate` and fail there with the port
  // message (after the address checks) instead of wrapping into a valid port. The command
  // line saturates values above 2^32-1 to 2^32-1.
  uint32_t NetPort = 0;
  uint32_t WebPort = 0;
  bool Upnp = true;
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  std::string Interface;

  bool operator==(const Config&) const = default;
};

// What the command line gave: ports 0, UPnP on, texts empty.
inline Config InitialCliConfig() { return Config{}; }

// The effective values before the command line: ports 4004 and 4000, UPnP on, texts empty.
inline Config InitialActiveConfig() {
  Config c;
  c.NetPort = kDefaultNetPort;
  c.WebPort = kDefaultWebPort;
  return c;
}

// The effective configuration, read by many threads and updated by a few (address tracking,
// port mapping). Readers take a whole copy, so no reader ever sees a half-written text.
class ActiveConfig {
 public:
  ActiveConfig() : config_(InitialActiveConfig()) {}
  explicit ActiveConfig(Config initial) : config_(std::move(initial)) {}

  Config Get() const {
    std::shared_lock lock(mu_);
    return config_;
  }

  void Set(Config config) {
    std::unique_lock lock(mu_);
    config_ = std::move(config);
  }

  // Changes several fields in one step; `change` runs under the write lock, so keep it short.
  void Update(const std::function<void(Config&)>& change) {
    std::unique_lock lock(mu_);
    change(config_);
  }

  void SetIpv4Public(std::string v) { Update([&](Config& c) { c.Ipv4Public = std::move(v); }); }
  void SetIpv4Private(std::string v) { Update([&](Config& c) { c.Ipv4Private = std::move(v); }); }
  void SetIpv6Public(std::string v) { Update([&](Config& c) { c.Ipv6Public = std::move(v); }); }
  void SetIpv6Private(std::string v) { Update([&](Config& c) { c.Ipv6Private = std::move(v); }); }
  void SetInterface(std::string v) { Update([&](Config& c) { c.Interface = std::move(v); }); }

 private:
  mutable std::shared_mutex mu_;
  Config config_;
};

// The process-wide instances. The command-line step writes both during start-up, before any
// other thread runs; afterwards CliConfig is read-only.
const Config& CliConfig();
void SetCliConfig(Config config);
ActiveConfig& Active();

// Checks addresses (when not empty) and then ports; returns the first failure.
Status Validate(const Config& config);

Status ValidateIpv4Public(std::string_view address);
Status ValidateIpv4Private(std::string_view address);
Status ValidateIpv6Public(std::string_view address);
Status ValidateIpv6Private(std::string_view address);

}  // namespace ferncask::core::config
