#pragma once
// The parcels of a peer connection: the outer parcel on the wire and the inner parcel it
// carries encrypted.

#include "types/record.h"

namespace ferncask::types {

struct Net_SupParcel {
  static constexpr std::string_view kTypeName = "Net_SupParcel";
  Bytes Id;         // the writer's peer id, in the first parcel of a dialled connection only
  Bytes Hmac;       // HMAC-SHA-256 over Id followed by Payload
  Bytes Payload;    // the encrypted Net_Parcel
  Bytes Handshake;  // only in a handshake opening: an encoded NetAsk_NegotiateProtocol
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "Id", &Net_SupParcel::Id),
        Num("1", "Hmac", &Net_SupParcel::Hmac),
        Num("2", "Payload", &Net_SupParcel::Payload),
        Num("3", "Handshake", &Net_SupParcel::Handshake),
    };
  }
  bool operator==(const Net_SupParcel&) const = default;
};

struct Net_Parcel {
  static constexpr std::string_view kTypeName = "Net_Parcel";
  uint16_t Ac = 0;  // peer action code; 0 is no action
  Bytes Pl;         // the encoded record of the action
  uint64_t Ts = 0;  // Unix seconds of writing
  Bytes Ack;        // an ack token when the writer wants an echo
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "Ac", &Net_Parcel::Ac),
        Num("1", "Pl", &Net_Parcel::Pl),
        Num("2", "Ts", &Net_Parcel::Ts),
        Num("3", "Ack", &Net_Parcel::Ack),
    };
  }
  bool operator==(const Net_Parcel&) const = default;
};

struct Net_Bytes {
  static constexpr std::string_view kTypeName = "Net_Bytes";
  types::Bytes Bytes;  // qualified: the member takes the type's name
  static constexpr auto Fields() { return std::tuple{Num("0", "Bytes", &Net_Bytes::Bytes)}; }
  bool operator==(const Net_Bytes&) const = default;
};

}  // namespace ferncask::types
