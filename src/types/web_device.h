/*
 * Declares the records that carry device registration, identification, last activity and
 * notifications between the web app and the node. All use field names as MessagePack keys. The
 * WebUp records and the single-field WebDown replies use Named, so every field is written even at
 * zero, while the WebDown_Device list and WebDown_DeviceLastActive use NamedOmit and send only
 * what is set. Nested Create and Update parts are therefore always present as full maps.
 */
#pragma once
// Web records of devices and notifications. Device ids travel as 32 hexadecimal digits.

#include "types/record.h"

namespace ferncask::types {

struct WebUp_Device__Create {
  static constexpr std::string_view kTypeName = "WebUp_Device__Create";
  std::string Name;
  uint8_t NotifMethod = 0;  // 1 off, 2 web session, 3 Web Push
  static constexpr auto Fields() {
    return std::tuple{Named("Name", &WebUp_Device__Create::Name),
                      Named("NotifMethod", &WebUp_Device__Create::NotifMethod)};
  }
  bool operator==(const WebUp_Device__Create&) const = default;
};

struct WebUp_Device__Update {
  static constexpr std::string_view kTypeName = "WebUp_Device__Update";
  std::string Id;
  std::string Name;
  uint8_t NotifMethod = 0;
  static constexpr auto Fields() {
    using R = WebUp_Device__Update;
    return std::tuple{Named("Id", &R::Id), Named("Name", &R::Name),
                      Named("NotifMethod", &R::NotifMethod)};
  }
  bool operator==(const WebUp_Device__Update&) const = default;
};

struct WebUp_Device {
  static constexpr std::string_view kTypeName = "WebUp_Device";
  // A CacheHash of 8 bytes or empty; Named, so it is sent even when empty.
  CacheHash H;
  WebUp_Device__Create Create;
  WebUp_Device__Update Update;
  std::string Delete;
  // Create and Update are nested records, each written as a map of every field even when empty;
  // Validate limits both names to kMaxNameLength, 128 bytes.
  static constexpr auto Fields() {
    using R = WebUp_Device;
    return std::tuple{
        Named("H", &R::H),
        Named("Create", &R::Create),
        Named("Update", &R::Update),
        Named("Delete", &R::Delete),
    };
  }
  bool operator==(const WebUp_Device&) const = default;
};

struct WebDown_Device__Data {
  static constexpr std::string_view kTypeName = "WebDown_Device__Data";
  std::string Name;
  uint8_t NotifMethod = 0;
  // Text here, unlike the stored Device's uint64 Created.
  std::string Created;  // web time text
  static constexpr auto Fields() {
    using R = WebDown_Device__Data;
    return std::tuple{Named("Name", &R::Name), Named("NotifMethod", &R::NotifMethod),
                      Named("Created", &R::Created)};
  }
  bool operator==(const WebDown_Device__Data&) const = default;
};

// A list record, keyed by lower-case hexadecimal device id.
struct WebDown_Device {
  static constexpr std::string_view kTypeName = "WebDown_Device";
  CacheHash H;
  // Being a std::map, entries are encoded in ascending key order, and a repeated key on decoding
  // keeps the last value.
  std::map<std::string, WebDown_Device__Data> Data;
  std::string CreatedId;  // the device just registered
  std::string Delete;
  // With NamedOmit, an empty H, Data, CreatedId or Delete is left out, so a reply carrying only
  // CreatedId is a one-entry map.
  static constexpr auto Fields() {
    using R = WebDown_Device;
    return std::tuple{
        NamedOmit("H", &R::H),
        NamedOmit("Data", &R::Data),
        NamedOmit("CreatedId", &R::CreatedId),
        NamedOmit("Delete", &R::Delete),
    };
  }
  bool operator==(const WebDown_Device&) const = default;
};

// A session names its device and hands over the browser's push subscription, if any.
struct WebUp_IdentifyDevice {
  static constexpr std::string_view kTypeName = "WebUp_IdentifyDevice";
  std::string Id;
  std::string NotifEndpoint;
  Bytes NotifPublicKey;
  Bytes NotifSharedSecret;
  static constexpr auto Fields() {
    using R = WebUp_IdentifyDevice;
    return std::tuple{
        Named("Id", &R::Id),
        Named("NotifEndpoint", &R::NotifEndpoint),
        Named("NotifPublicKey", &R::NotifPublicKey),
        Named("NotifSharedSecret", &R::NotifSharedSecret),
    };
  }
  bool operator==(const WebUp_IdentifyDevice&) const = default;
};

struct WebDown_IdentifyDevice {
  static constexpr std::string_view kTypeName = "WebDown_IdentifyDevice";
  // Named, so 0 is written as well and the reply always holds the Error key.
  uint8_t Error = 0;  // 0 the device exists, 1 it does not
  static constexpr auto Fields() { return std::tuple{Named("Error", &WebDown_IdentifyDevice::Error)}; }
  bool operator==(const WebDown_IdentifyDevice&) const = default;
};

struct WebUp_DeviceLastActive {
  static constexpr std::string_view kTypeName = "WebUp_DeviceLastActive";
  std::string Id;
  static constexpr auto Fields() { return std::tuple{Named("Id", &WebUp_DeviceLastActive::Id)}; }
  bool operator==(const WebUp_DeviceLastActive&) const = default;
};

struct WebDown_DeviceLastActive {
  static constexpr std::string_view kTypeName = "WebDown_DeviceLastActive";
  std::string Active;  // web time text; empty when the device never identified itself
  static constexpr auto Fields() {
    // An empty Active is left out, giving an empty map, and decodes back as empty.
    return std::tuple{NamedOmit("Active", &WebDown_DeviceLastActive::Active)};
  }
  bool operator==(const WebDown_DeviceLastActive&) const = default;
};

// "+" or "-", room id, room name and unread text, joined by ";".
struct WebDown_Notification {
  static constexpr std::string_view kTypeName = "WebDown_Notification";
  std::string Payload;
  static constexpr auto Fields() { return std::tuple{Named("Payload", &WebDown_Notification::Payload)}; }
  bool operator==(const WebDown_Notification&) const = default;
};

}  // namespace ferncask::types
