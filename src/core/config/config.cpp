/*
 * Keeps the command-line config in a global and the active config in a function-local static, and
 * checks address and port settings. Each address check parses the text with inet_pton into one
 * 16-byte form and requires the family's separator character in the text. It then classifies the
 * address by its leading bytes. Validate checks only the non-empty address fields, in a fixed
 * order, and stops at the first failure; both ports are always checked.
 */
#include "core/config/config.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

namespace ferncask::core::config {
namespace {

Config g_cli = InitialCliConfig();

// An address as 16 bytes; IPv4 addresses (and IPv4-mapped IPv6 forms) are held as
// ::ffff:a.b.c.d so that both families are classified by the same rules.
struct Address {
  // For IPv4, bytes 10 and 11 are 0xff and the last four hold the address.
  std::array<uint8_t, 16> b{};

  bool IsV4() const {
    for (int i = 0; i < 10; ++i) {
      if (b[i] != 0) return false;
    }
    return b[10] == 0xff && b[11] == 0xff;
  }
  uint8_t V4(int i) const { return b[12 + i]; }
};

// Strict parsing: a dotted quad without leading zeros, or the colon form of IPv6 (including
// forms that end in a dotted quad); no zone, no surrounding blanks.
std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton reads a C string, so an embedded NUL would cut the text short; such text is refused
  // outright.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(&a.b[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.b.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IsPrivate(const Address& a) {
  if (a.IsV4()) {
    // The second test takes 172 with a second byte of 16 to 31: for example, 31 & 0xf0 is 16, but
    // 32 & 0xf0 is 32.
    return a.V4(0) == 10 || (a.V4(0) == 172 && (a.V4(1) & 0xf0) == 16) ||
           (a.V4(0) == 192 && a.V4(1) == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;  // fc00::/7
}

bool IsGlobalUnicast(const Address& a) {
  if (a.IsV4()) {
    bool unspecified = a.V4(0) == 0 && a.V4(1) == 0 && a.V4(2) == 0 && a.V4(3) == 0;
    bool broadcast = a.V4(0) == 255 && a.V4(1) == 255 && a.V4(2) == 255 && a.V4(3) == 255;
    bool loopback = a.V4(0) == 127;
    // The top four bits must be 1110, which matches a first byte of 224 to 239.
    bool multicast = (a.V4(0) & 0xf0) == 224;
    bool linkLocal = a.V4(0) == 169 && a.V4(1) == 254;
    return !unspecified && !broadcast && !loopback && !multicast && !linkLocal;
  }
  bool unspecified = true;
  // Only ::1 is loopback here: the loop clears the flag if any of the first 15 bytes is nonzero.
  bool loopback = a.b[15] == 1;
  for (int i = 0; i < 16; ++i) {
    if (a.b[i] != 0) unspecified = false;
    if (i < 15 && a.b[i] != 0) loopback = false;
  }
  bool multicast = a.b[0] == 0xff;
  bool linkLocal = a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;  // fe80::/10
  return !unspecified && !loopback && !multicast && !linkLocal;
}

Status CheckPublic(std::string_view text, char separator, const char* invalid,
                   const char* notPublic) {
  auto address = ParseAddress(text);
  // The separator ties an address to its field. A dotted quad has no ':' and is refused as IPv6,
  // and a pure colon form has no '.' and is refused as IPv4.
  if (!address || text.find(separator) == std::string_view::npos) return Error(invalid);
  if (IsPrivate(*address) || !IsGlobalUnicast(*address)) return Error(notPublic);
  return Ok();
}

Status CheckPrivate(std::string_view text, char separator, const char* invalid,
                    const char* notPrivate) {
  auto address = ParseAddress(text);
  if (!address || text.find(separator) == std::string_view::npos) return Error(invalid);
  if (!IsPrivate(*address)) return Error(notPrivate);
  return Ok();
}

// Ports below 1024 and above 65535 are refused; 1024 and 65535 themselves pass.
bool ValidPort(uint32_t port) { return port >= 1024 && port <= 65535; }

}  // namespace

const Config& CliConfig() { return g_cli; }

void SetCliConfig(Config config) { g_cli = std::move(config); }

ActiveConfig& Active() {
  // Made on the first call; every caller then shares this one object through the returned
  // reference.
  static ActiveConfig active;
  return active;
}

Status ValidateIpv4Public(std::string_view address) {
  return CheckPublic(address, '.', "Ipv4Public invalid", "Ipv4Public is not a public address");
}

Status ValidateIpv4Private(std::string_view address) {
  return CheckPrivate(address, '.', "Ipv4Private invalid",
                      "Ipv4Private is not a private address");
}

Status ValidateIpv6Public(std::string_view address) {
  return CheckPublic(address, ':', "Ipv6Public invalid", "Ipv6Public is not a public address");
}

Status ValidateIpv6Private(std::string_view address) {
  return CheckPrivate(address, ':', "Ipv6Private invalid",
                      "Ipv6Private is not a private address");
}

Status Validate(const Config& config) {
  if (!config.Ipv4Public.empty()) {
    if (Status s = ValidateIpv4Public(config.Ipv4Public); !s) return s;
  }
  if (!config.Ipv4Private.empty()) {
    if (Status s = ValidateIpv4Private(config.Ipv4Private); !s) return s;
  }
  if (!config.Ipv6Public.empty()) {
    if (Status s = ValidateIpv6Public(config.Ipv6Public); !s) return s;
  }
  if (!config.Ipv6Private.empty()) {
    if (Status s = ValidateIpv6Private(config.Ipv6Private); !s) return s;
  }
  if (!ValidPort(config.NetPort)) {
    return Error("NetPort invalid, must be between 1024 and 65535 inclusive");
  }
  if (!ValidPort(config.WebPort)) {
    return Error("WebPort invalid, must be between 1024 and 65535 inclusive");
  }
  return Ok();
}

}  // namespace ferncask::core::config
