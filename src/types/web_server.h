/*
 * Defines the records that carry the node's own state between it and the web app: server meta, app
 * settings, the notepad text and a ping. Server meta, settings and the notepad carry a CacheHash H
 * beside their payload; the ping carries only text. WebDown_AppSettings__Data serves both
 * directions, because WebUp_AppSettings embeds it as Settings and WebDown_AppSettings returns it
 * as Data. Every member goes through Named, and operator== is defaulted, so it compares all
 * members.
 */
#pragma once
// Web records of the node's own state: server meta, app settings, notepad and ping.

#include "types/record.h"

namespace ferncask::types {

struct WebUp_ServerMeta {
  static constexpr std::string_view kTypeName = "WebUp_ServerMeta";
  CacheHash H;  // the hash of the web app's copy
  static constexpr auto Fields() { return std::tuple{Named("H", &WebUp_ServerMeta::H)}; }
  bool operator==(const WebUp_ServerMeta&) const = default;
};

struct WebDown_ServerMeta__Data {
  static constexpr std::string_view kTypeName = "WebDown_ServerMeta__Data";
  // The port of the web server; 0 is only the default of an unfilled record.
  uint16_t WebPort = 0;
  // Addresses are kept as plain text, one field per family (IPv4, IPv6) and per scope (public,
  // private), so any of the four can be filled independently.
  std::string Ipv4Public;
  std::string Ipv4Private;
  std::string Ipv6Public;
  std::string Ipv6Private;
  std::string AppVersion;
  std::string PeerId;    // lower-case hexadecimal
  Bytes EcdsaPublicKey;  // uncompressed P-256 point of the push signing key, or empty
  static constexpr auto Fields() {
    using R = WebDown_ServerMeta__Data;
    return std::tuple{
        Named("WebPort", &R::WebPort),
        Named("Ipv4Public", &R::Ipv4Public),
        Named("Ipv4Private", &R::Ipv4Private),
        Named("Ipv6Public", &R::Ipv6Public),
        Named("Ipv6Private", &R::Ipv6Private),
        Named("AppVersion", &R::AppVersion),
        Named("PeerId", &R::PeerId),
        Named("EcdsaPublicKey", &R::EcdsaPublicKey),
    };
  }
  bool operator==(const WebDown_ServerMeta__Data&) const = default;
};

struct WebDown_ServerMeta {
  static constexpr std::string_view kTypeName = "WebDown_ServerMeta";
  // The hash that belongs with Data. The upward WebUp_ServerMeta carries the hash of the web app's
  // own copy in the same CacheHash type.
  CacheHash H;
  WebDown_ServerMeta__Data Data;
  static constexpr auto Fields() {
    return std::tuple{Named("H", &WebDown_ServerMeta::H), Named("Data", &WebDown_ServerMeta::Data)};
  }
  bool operator==(const WebDown_ServerMeta&) const = default;
};

// The web app's view of `AppSettings`: the same seven fields, always written.
struct WebDown_AppSettings__Data {
  static constexpr std::string_view kTypeName = "WebDown_AppSettings__Data";
  // Locale and AccentColor are free text. The other five settings are single-byte values.
  std::string Locale;
  uint8_t PageWidth = 0;
  uint8_t ColoredNames = 0;
  uint8_t RoomSort = 0;
  uint8_t UnreadCount = 0;
  uint8_t RoundCorners = 0;
  std::string AccentColor;
  static constexpr auto Fields() {
    using R = WebDown_AppSettings__Data;
    return std::tuple{
        Named("Locale", &R::Locale),
        Named("PageWidth", &R::PageWidth),
        Named("ColoredNames", &R::ColoredNames),
        Named("RoomSort", &R::RoomSort),
        Named("UnreadCount", &R::UnreadCount),
        Named("RoundCorners", &R::RoundCorners),
        Named("AccentColor", &R::AccentColor),
    };
  }
  bool operator==(const WebDown_AppSettings__Data&) const = default;
};

// An upward settings request: H is the hash the app holds, Settings together with Save supplies
// new values, and Delete is a separate flag on the same record.
struct WebUp_AppSettings {
  static constexpr std::string_view kTypeName = "WebUp_AppSettings";
  CacheHash H;
  WebDown_AppSettings__Data Settings;  // stored when Save is true
  bool Save = false;
  bool Delete = false;
  static constexpr auto Fields() {
    using R = WebUp_AppSettings;
    return std::tuple{
        Named("H", &R::H),
        Named("Settings", &R::Settings),
        Named("Save", &R::Save),
        Named("Delete", &R::Delete),
    };
  }
  bool operator==(const WebUp_AppSettings&) const = default;
};

struct WebDown_AppSettings {
  static constexpr std::string_view kTypeName = "WebDown_AppSettings";
  CacheHash H;
  WebDown_AppSettings__Data Data;
  static constexpr auto Fields() {
    return std::tuple{Named("H", &WebDown_AppSettings::H), Named("Data", &WebDown_AppSettings::Data)};
  }
  bool operator==(const WebDown_AppSettings&) const = default;
};

struct WebUp_Notepad {
  static constexpr std::string_view kTypeName = "WebUp_Notepad";
  CacheHash H;
  uint8_t Subscribe = 0;  // 1 follow changes, 2 stop, other values: no change
  // Get is a flag of its own beside Subscribe, so one record can both read the text and start
  // following it.
  bool Get = false;
  std::string Update;  // the new full text; empty means no update
  static constexpr auto Fields() {
    using R = WebUp_Notepad;
    return std::tuple{
        Named("H", &R::H),
        Named("Subscribe", &R::Subscribe),
        Named("Get", &R::Get),
        Named("Update", &R::Update),
    };
  }
  bool operator==(const WebUp_Notepad&) const = default;
};

// The downward notepad record: Data is the notepad text and H is the hash that goes with it.
struct WebDown_Notepad {
  static constexpr std::string_view kTypeName = "WebDown_Notepad";
  CacheHash H;
  std::string Data;
  static constexpr auto Fields() {
    return std::tuple{Named("H", &WebDown_Notepad::H), Named("Data", &WebDown_Notepad::Data)};
  }
  bool operator==(const WebDown_Notepad&) const = default;
};

// Ping records carry a single text each way, and nothing else in them links a reply to its
// request.
struct WebUp_Ping {
  static constexpr std::string_view kTypeName = "WebUp_Ping";
  std::string Text;
  static constexpr auto Fields() { return std::tuple{Named("Text", &WebUp_Ping::Text)}; }
  bool operator==(const WebUp_Ping&) const = default;
};

struct WebDown_Ping {
  static constexpr std::string_view kTypeName = "WebDown_Ping";
  std::string Text;
  static constexpr auto Fields() { return std::tuple{Named("Text", &WebDown_Ping::Text)}; }
  bool operator==(const WebDown_Ping&) const = default;
};

}  // namespace ferncask::types
