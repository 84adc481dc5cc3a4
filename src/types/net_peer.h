#pragma once
// Peer records about the peers themselves: address announcements and protocol negotiation.

#include "types/record.h"

namespace ferncask::types {

struct Net_UpdatePeerInfo {
  static constexpr std::string_view kTypeName = "Net_UpdatePeerInfo";
  uint16_t NetPort = 0;
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  static constexpr auto Fields() {
    using R = Net_UpdatePeerInfo;
    return std::tuple{
        Num("0", "NetPort", &R::NetPort),
        Num("1", "Ipv4Public", &R::Ipv4Public),
        Num("2", "Ipv4Private", &R::Ipv4Private),
        Num("3", "Ipv6Public", &R::Ipv6Public),
        Num("4", "Ipv6Private", &R::Ipv6Private),
    };
  }
  bool operator==(const Net_UpdatePeerInfo&) const = default;
};

// Version ranges: each range is a list whose smallest and largest entries bound it.
using VersionRanges = std::vector<std::vector<uint16_t>>;

struct NetAsk_NegotiateProtocol {
  static constexpr std::string_view kTypeName = "NetAsk_NegotiateProtocol";
  VersionRanges Versions;  // the asker's supported ranges
  static constexpr auto Fields() {
    return std::tuple{Num("0", "Versions", &NetAsk_NegotiateProtocol::Versions)};
  }
  bool operator==(const NetAsk_NegotiateProtocol&) const = default;
};

struct NetAns_NegotiateProtocol {
  static constexpr std::string_view kTypeName = "NetAns_NegotiateProtocol";
  uint16_t Version = 0;  // the chosen version; 0 when there is none
  VersionRanges ErrNeed;  // with no mutual version: the answerer's supported ranges
  static constexpr auto Fields() {
    return std::tuple{Num("0", "Version", &NetAns_NegotiateProtocol::Version),
                      Num("1", "ErrNeed", &NetAns_NegotiateProtocol::ErrNeed)};
  }
  bool operator==(const NetAns_NegotiateProtocol&) const = default;
};

}  // namespace ferncask::types
