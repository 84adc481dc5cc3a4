/*
 * Defines the records the node keeps in its database, each a plain struct whose Fields table uses
 * Num, so every record is stored as a MessagePack map keyed by one digit with zero fields left
 * out. Decoding resets a record to zero and then matches keys, so an absent key reads back as zero
 * and an unknown key is skipped. Stored bytes depend on the digits, not on field names or table
 * order: renumbering a field makes old data land in another field or be dropped. Defaulted
 * equality compares every member.
 */
#pragma once
// Records kept in the database. Times are Unix seconds unless a field says otherwise.

#include "types/record.h"

namespace ferncask::types {

struct PeerMeta {
  static constexpr std::string_view kTypeName = "PeerMeta";
  std::string Name;
  uint64_t Created = 0;
  static constexpr auto Fields() {
    // Key "1" is not used here, so a stored map that carries it is skipped when decoding.
    return std::tuple{Num("0", "Name", &PeerMeta::Name), Num("2", "Created", &PeerMeta::Created)};
  }
  bool operator==(const PeerMeta&) const = default;
};

struct PeerNet {
  static constexpr std::string_view kTypeName = "PeerNet";
  uint16_t NetPort = 0;
  std::string Ip;  // the address of the last successful connection
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  Bytes SharedSecret;
  uint16_t ProtocolVersion = 0;
  uint64_t ProtocolUpgraded = 0;
  static constexpr auto Fields() {
    // Ip sits at key 1, so the four address texts are at keys 2 to 5, one above their keys in
    // Net_UpdatePeerInfo and Candidate.
    return std::tuple{
        Num("0", "NetPort", &PeerNet::NetPort),
        Num("1", "Ip", &PeerNet::Ip),
        Num("2", "Ipv4Public", &PeerNet::Ipv4Public),
        Num("3", "Ipv4Private", &PeerNet::Ipv4Private),
        Num("4", "Ipv6Public", &PeerNet::Ipv6Public),
        Num("5", "Ipv6Private", &PeerNet::Ipv6Private),
        Num("6", "SharedSecret", &PeerNet::SharedSecret),
        Num("7", "ProtocolVersion", &PeerNet::ProtocolVersion),
        Num("8", "ProtocolUpgraded", &PeerNet::ProtocolUpgraded),
    };
  }
  bool operator==(const PeerNet&) const = default;
};

struct PeerReplay {
  static constexpr std::string_view kTypeName = "PeerReplay";
  Bytes Parcel;  // an encoded inner parcel waiting to be sent
  // The only key is "1"; an empty Parcel encodes as an empty map.
  static constexpr auto Fields() { return std::tuple{Num("1", "Parcel", &PeerReplay::Parcel)}; }
  bool operator==(const PeerReplay&) const = default;
};

struct PeerPing {
  static constexpr std::string_view kTypeName = "PeerPing";
  bool Ok = false;
  uint32_t Latency = 0;  // milliseconds
  static constexpr auto Fields() {
    // A failed attempt with zero latency has both fields at zero, so it encodes as an empty map
    // and decodes back to the same record.
    return std::tuple{Num("0", "Ok", &PeerPing::Ok), Num("1", "Latency", &PeerPing::Latency)};
  }
  bool operator==(const PeerPing&) const = default;
};

// Also the form of a contact code.
struct Candidate {
  static constexpr std::string_view kTypeName = "Candidate";
  uint16_t NetPort = 0;
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  std::string Name;
  Bytes PublicKey;
  uint64_t Created = 0;
  static constexpr auto Fields() {
    // Keys 0 to 4 match Net_UpdatePeerInfo's keys, names and types, so those address fields share
    // one encoding.
    return std::tuple{
        Num("0", "NetPort", &Candidate::NetPort),
        Num("1", "Ipv4Public", &Candidate::Ipv4Public),
        Num("2", "Ipv4Private", &Candidate::Ipv4Private),
        Num("3", "Ipv6Public", &Candidate::Ipv6Public),
        Num("4", "Ipv6Private", &Candidate::Ipv6Private),
        Num("5", "Name", &Candidate::Name),
        Num("6", "PublicKey", &Candidate::PublicKey),
        Num("7", "Created", &Candidate::Created),
    };
  }
  bool operator==(const Candidate&) const = default;
};

struct Device {
  static constexpr std::string_view kTypeName = "Device";
  std::string Name;
  std::string NotifEndpoint;
  Bytes NotifPublicKey;
  Bytes NotifSharedSecret;
  uint64_t Created = 0;
  uint64_t Active = 0;
  // Because zero is left out, a device stored without this field reads back as 0, which counts as
  // 2.
  uint8_t NotifMethod = 0;  // 1 off, 2 web session, 3 Web Push; 0 counts as 2
  static constexpr auto Fields() {
    return std::tuple{
        Num("1", "Name", &Device::Name),
        Num("2", "NotifEndpoint", &Device::NotifEndpoint),
        Num("3", "NotifPublicKey", &Device::NotifPublicKey),
        Num("4", "NotifSharedSecret", &Device::NotifSharedSecret),
        Num("5", "Created", &Device::Created),
        Num("6", "Active", &Device::Active),
        Num("7", "NotifMethod", &Device::NotifMethod),
    };
  }
  bool operator==(const Device&) const = default;
};

// Zero means "not set": the web app shows its own default.
struct AppSettings {
  static constexpr std::string_view kTypeName = "AppSettings";
  std::string Locale;
  uint8_t PageWidth = 0;
  uint8_t ColoredNames = 0;
  uint8_t RoomSort = 0;
  uint8_t UnreadCount = 0;
  uint8_t RoundCorners = 0;
  std::string AccentColor;
  // PageWidth is listed second but keyed "6": encoding writes fields in table order, so its key
  // comes second in the map, while decoding matches by key and accepts any order.
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "Locale", &AppSettings::Locale),
        Num("6", "PageWidth", &AppSettings::PageWidth),
        Num("1", "ColoredNames", &AppSettings::ColoredNames),
        Num("2", "RoomSort", &AppSettings::RoomSort),
        Num("3", "UnreadCount", &AppSettings::UnreadCount),
        Num("4", "RoundCorners", &AppSettings::RoundCorners),
        Num("5", "AccentColor", &AppSettings::AccentColor),
    };
  }
  bool operator==(const AppSettings&) const = default;
};

struct RoomMeta {
  static constexpr std::string_view kTypeName = "RoomMeta";
  std::string Name;
  uint8_t Notification = 0;  // 1 on, 2 off; 0 counts as on
  uint32_t UnreadCount = 0;
  static constexpr auto Fields() {
    return std::tuple{
        Num("1", "Name", &RoomMeta::Name),
        Num("2", "Notification", &RoomMeta::Notification),
        Num("3", "UnreadCount", &RoomMeta::UnreadCount),
    };
  }
  bool operator==(const RoomMeta&) const = default;
};

// One reaction text and the peers that gave it, in the order they reacted.
struct RoomMessage__Reacts {
  static constexpr std::string_view kTypeName = "RoomMessage__Reacts";
  std::vector<Bytes> PeerIds;
  std::string Text;
  // An element whose peer list and text are both empty still stays in the Reacts list as an empty
  // map; only fields are left out, never list entries.
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "PeerIds", &RoomMessage__Reacts::PeerIds),
        Num("1", "Text", &RoomMessage__Reacts::Text),
    };
  }
  bool operator==(const RoomMessage__Reacts&) const = default;
};

// Stored under its message id, whose first 8 bytes are its time.
struct RoomMessage {
  static constexpr std::string_view kTypeName = "RoomMessage";
  Bytes PeerId;  // the author
  std::string Text;
  uint64_t Updated = 0;
  // Written only when non-empty, so a message with no reactions stores no key 4.
  std::vector<RoomMessage__Reacts> Reacts;
  Bytes FileId;
  Bytes ReplyId;
  static constexpr auto Fields() {
    return std::tuple{
        Num("1", "PeerId", &RoomMessage::PeerId),
        Num("2", "Text", &RoomMessage::Text),
        Num("3", "Updated", &RoomMessage::Updated),
        Num("4", "Reacts", &RoomMessage::Reacts),
        Num("5", "FileId", &RoomMessage::FileId),
        Num("6", "ReplyId", &RoomMessage::ReplyId),
    };
  }
  bool operator==(const RoomMessage&) const = default;
};

struct RoomFile {
  static constexpr std::string_view kTypeName = "RoomFile";
  Bytes PeerId;  // the node that shared the file
  std::string Name;
  uint64_t Size = 0;
  // Lifetime counts from here: Created 1000 with Lifetime 3600 means the file expires at 4600.
  uint64_t Created = 0;
  uint32_t Lifetime = 0;  // seconds after Created at which the file expires
  bool Done = false;      // the content is complete in the downloads folder
  Bytes MsgId;
  static constexpr auto Fields() {
    // Key "2" is unused, so the table jumps from 1 to 3; Done is written only when true.
    return std::tuple{
        Num("1", "PeerId", &RoomFile::PeerId),
        Num("3", "Name", &RoomFile::Name),
        Num("4", "Size", &RoomFile::Size),
        Num("5", "Created", &RoomFile::Created),
        Num("6", "Lifetime", &RoomFile::Lifetime),
        Num("7", "Done", &RoomFile::Done),
        Num("8", "MsgId", &RoomFile::MsgId),
    };
  }
  bool operator==(const RoomFile&) const = default;
};

struct Ed25519KeyPair {
  static constexpr std::string_view kTypeName = "Ed25519KeyPair";
  Bytes PublicKey;   // 32 bytes
  Bytes PrivateKey;  // 64 bytes: seed, then public key
  // Both keys are stored as MessagePack bin values; nothing in decoding ties them to the 32 and 64
  // bytes noted above.
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "PublicKey", &Ed25519KeyPair::PublicKey),
        Num("1", "PrivateKey", &Ed25519KeyPair::PrivateKey),
    };
  }
  bool operator==(const Ed25519KeyPair&) const = default;
};

}  // namespace ferncask::types
