/*
 * Declares the records exchanged with the web app about peers, candidates, contact codes and ping
 * history. Up records use Named, so every field, nested Create and Update maps included, is
 * written even at zero; list records and the ping history use NamedOmit and send only their set
 * parts. Ids, public keys and the shared secret travel here as hexadecimal text, while the stored
 * records hold keys and secrets as bytes. WebUp_PeerPing asks for a peer's history per day through
 * Macro and per attempt through Micro, and WebDown_PeerPing carries one list for each.
 */
#pragma once
// Web records of peers, candidates, contact codes and peer ping history.

#include "types/record.h"

namespace ferncask::types {

// A peer entered by hand. Ids and the secret are hexadecimal texts.
struct WebUp_Peer__Create {
  static constexpr std::string_view kTypeName = "WebUp_Peer__Create";
  uint16_t NetPort = 0;
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  std::string Name;
  std::string Id;
  // Two digits per byte, so 64 digits stand for 32 bytes.
  std::string SharedSecret;  // 64 hexadecimal digits
  // All eight fields are Named, so a Create part is always sent as an eight-entry map, empty
  // strings and port 0 included.
  static constexpr auto Fields() {
    using R = WebUp_Peer__Create;
    return std::tuple{
        Named("NetPort", &R::NetPort),
        Named("Ipv4Public", &R::Ipv4Public),
        Named("Ipv4Private", &R::Ipv4Private),
        Named("Ipv6Public", &R::Ipv6Public),
        Named("Ipv6Private", &R::Ipv6Private),
        Named("Name", &R::Name),
        Named("Id", &R::Id),
        Named("SharedSecret", &R::SharedSecret),
    };
  }
  bool operator==(const WebUp_Peer__Create&) const = default;
};

struct WebUp_Peer__Update {
  static constexpr std::string_view kTypeName = "WebUp_Peer__Update";
  std::string PeerId;  // hexadecimal
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{Named("PeerId", &WebUp_Peer__Update::PeerId),
                      Named("Name", &WebUp_Peer__Update::Name)};
  }
  bool operator==(const WebUp_Peer__Update&) const = default;
};

struct WebUp_Peer {
  static constexpr std::string_view kTypeName = "WebUp_Peer";
  // No field marks whether Create, Update or Delete applies; all three are always present in the
  // encoding.
  CacheHash H;
  WebUp_Peer__Create Create;
  WebUp_Peer__Update Update;
  std::string Delete;  // hexadecimal peer id
  static constexpr auto Fields() {
    using R = WebUp_Peer;
    return std::tuple{
        Named("H", &R::H),
        Named("Create", &R::Create),
        Named("Update", &R::Update),
        Named("Delete", &R::Delete),
    };
  }
  bool operator==(const WebUp_Peer&) const = default;
};

struct WebDown_Peer__Data {
  static constexpr std::string_view kTypeName = "WebDown_Peer__Data";
  std::string Name;
  std::string Created;  // web time text
  static constexpr auto Fields() {
    return std::tuple{Named("Name", &WebDown_Peer__Data::Name),
                      Named("Created", &WebDown_Peer__Data::Created)};
  }
  bool operator==(const WebDown_Peer__Data&) const = default;
};

// A list record, keyed by lower-case hexadecimal peer id.
struct WebDown_Peer {
  static constexpr std::string_view kTypeName = "WebDown_Peer";
  CacheHash H;
  // Encoded in ascending hexadecimal id order, as std::map iterates; a duplicate key on decoding
  // keeps the last entry.
  std::map<std::string, WebDown_Peer__Data> Data;
  std::string Delete;
  static constexpr auto Fields() {
    using R = WebDown_Peer;
    // NamedOmit: a reply that only deletes is a one-entry map holding Delete.
    return std::tuple{
        NamedOmit("H", &R::H),
        NamedOmit("Data", &R::Data),
        NamedOmit("Delete", &R::Delete),
    };
  }
  bool operator==(const WebDown_Peer&) const = default;
};

struct WebUp_Candidate__Update {
  static constexpr std::string_view kTypeName = "WebUp_Candidate__Update";
  std::string PublicKey;  // hexadecimal
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{Named("PublicKey", &WebUp_Candidate__Update::PublicKey),
                      Named("Name", &WebUp_Candidate__Update::Name)};
  }
  bool operator==(const WebUp_Candidate__Update&) const = default;
};

struct WebUp_Candidate {
  static constexpr std::string_view kTypeName = "WebUp_Candidate";
  CacheHash H;
  // Unlike WebUp_Peer there is no Create part; candidates are added through WebUp_ContactCode's
  // Import.
  WebUp_Candidate__Update Update;
  std::string Delete;  // hexadecimal public key
  static constexpr auto Fields() {
    using R = WebUp_Candidate;
    return std::tuple{Named("H", &R::H), Named("Update", &R::Update), Named("Delete", &R::Delete)};
  }
  bool operator==(const WebUp_Candidate&) const = default;
};

struct WebDown_Candidate__Data {
  static constexpr std::string_view kTypeName = "WebDown_Candidate__Data";
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Named("Name", &WebDown_Candidate__Data::Name)}; }
  bool operator==(const WebDown_Candidate__Data&) const = default;
};

// A list record, keyed by lower-case hexadecimal public key.
struct WebDown_Candidate {
  static constexpr std::string_view kTypeName = "WebDown_Candidate";
  CacheHash H;
  std::map<std::string, WebDown_Candidate__Data> Data;
  std::string Delete;
  static constexpr auto Fields() {
    using R = WebDown_Candidate;
    return std::tuple{
        NamedOmit("H", &R::H),
        NamedOmit("Data", &R::Data),
        NamedOmit("Delete", &R::Delete),
    };
  }
  bool operator==(const WebDown_Candidate&) const = default;
};

struct WebUp_ContactCode {
  static constexpr std::string_view kTypeName = "WebUp_ContactCode";
  std::string Generate;  // the name hint of a new code
  std::string Decode;    // a code to show
  std::string Import;    // a code to store as a candidate
  // Each of the three requests is a Named text, so all three keys are always sent, the unused ones
  // empty.
  static constexpr auto Fields() {
    using R = WebUp_ContactCode;
    return std::tuple{
        Named("Generate", &R::Generate),
        Named("Decode", &R::Decode),
        Named("Import", &R::Import),
    };
  }
  bool operator==(const WebUp_ContactCode&) const = default;
};

// A decoded contact code: a `Candidate` with its public key in hexadecimal.
struct WebDown_ContactCode__Decoded {
  static constexpr std::string_view kTypeName = "WebDown_ContactCode__Decoded";
  uint16_t NetPort = 0;
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  std::string Name;
  // Hexadecimal text of the Candidate's PublicKey bytes, two digits per byte.
  std::string PublicKey;
  // Left numeric here, unlike the text Created of the list records.
  uint64_t Created = 0;
  static constexpr auto Fields() {
    using R = WebDown_ContactCode__Decoded;
    return std::tuple{
        Named("NetPort", &R::NetPort),
        Named("Ipv4Public", &R::Ipv4Public),
        Named("Ipv4Private", &R::Ipv4Private),
        Named("Ipv6Public", &R::Ipv6Public),
        Named("Ipv6Private", &R::Ipv6Private),
        Named("Name", &R::Name),
        Named("PublicKey", &R::PublicKey),
        Named("Created", &R::Created),
    };
  }
  bool operator==(const WebDown_ContactCode__Decoded&) const = default;
};

struct WebDown_ContactCode {
  static constexpr std::string_view kTypeName = "WebDown_ContactCode";
  std::string Generated;
  WebDown_ContactCode__Decoded Decoded;
  bool ImportOk = false;
  std::string ImportMsg;
  static constexpr auto Fields() {
    using R = WebDown_ContactCode;
    // Every field is Named, so even an import reply carries Generated and a full eight-entry
    // Decoded map, all at zero.
    return std::tuple{
        Named("Generated", &R::Generated),
        Named("Decoded", &R::Decoded),
        Named("ImportOk", &R::ImportOk),
        Named("ImportMsg", &R::ImportMsg),
    };
  }
  bool operator==(const WebDown_ContactCode&) const = default;
};

struct WebUp_PeerPing {
  static constexpr std::string_view kTypeName = "WebUp_PeerPing";
  std::string PeerId;    // hexadecimal
  std::string Timezone;  // an IANA zone name, or "UTC"
  // Being a uint8, Macro asks for at most 255 days; Macro 7 means today and the six days before
  // it.
  uint8_t Macro = 0;     // days of per-day summary, today included; 0: none
  uint64_t Micro = 0;    // Unix seconds of an instant in the day whose attempts are wanted; 0: none
  static constexpr auto Fields() {
    using R = WebUp_PeerPing;
    return std::tuple{
        Named("PeerId", &R::PeerId),
        Named("Timezone", &R::Timezone),
        Named("Macro", &R::Macro),
        Named("Micro", &R::Micro),
    };
  }
  bool operator==(const WebUp_PeerPing&) const = default;
};

// One day of ping attempts.
struct WebDown_PeerPing__Macro {
  static constexpr std::string_view kTypeName = "WebDown_PeerPing__Macro";
  uint64_t Ts = 0;  // Unix seconds of the day's 00:00 in the asked zone
  uint8_t PercentUptime = 0;
  uint32_t AvgLatency = 0;  // milliseconds
  // All Named, so a day whose values are all zero still sends three entries.
  static constexpr auto Fields() {
    using R = WebDown_PeerPing__Macro;
    return std::tuple{
        Named("Ts", &R::Ts),
        Named("PercentUptime", &R::PercentUptime),
        Named("AvgLatency", &R::AvgLatency),
    };
  }
  bool operator==(const WebDown_PeerPing__Macro&) const = default;
};

// One ping attempt.
struct WebDown_PeerPing__Micro {
  static constexpr std::string_view kTypeName = "WebDown_PeerPing__Micro";
  uint64_t Ts = 0;  // Unix seconds
  // Named, so an attempt with Ok false and Latency 0 still sends both keys.
  bool Ok = false;
  uint32_t Latency = 0;  // milliseconds
  static constexpr auto Fields() {
    using R = WebDown_PeerPing__Micro;
    return std::tuple{Named("Ts", &R::Ts), Named("Ok", &R::Ok), Named("Latency", &R::Latency)};
  }
  bool operator==(const WebDown_PeerPing__Micro&) const = default;
};

struct WebDown_PeerPing {
  static constexpr std::string_view kTypeName = "WebDown_PeerPing";
  std::vector<WebDown_PeerPing__Macro> Macro;  // oldest day first
  std::vector<WebDown_PeerPing__Micro> Micro;  // oldest attempt first
  static constexpr auto Fields() {
    // NamedOmit: an empty list is left out, and since decoding resets the record first, it reads
    // back as empty.
    return std::tuple{NamedOmit("Macro", &WebDown_PeerPing::Macro),
                      NamedOmit("Micro", &WebDown_PeerPing::Micro)};
  }
  bool operator==(const WebDown_PeerPing&) const = default;
};

}  // namespace ferncask::types
