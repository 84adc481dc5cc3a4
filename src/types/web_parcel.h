#pragma once
// The envelope of every WebSocket message between the web app and the node.

#include "types/record.h"

namespace ferncask::types {

struct Web_Parcel {
  static constexpr std::string_view kTypeName = "Web_Parcel";
  uint16_t Ac = 0;  // web action code
  Bytes Pl;         // the encoded record of the action; may be empty
  static constexpr auto Fields() {
    return std::tuple{Named("Ac", &Web_Parcel::Ac), Named("Pl", &Web_Parcel::Pl)};
  }
  bool operator==(const Web_Parcel&) const = default;
};

}  // namespace ferncask::types
