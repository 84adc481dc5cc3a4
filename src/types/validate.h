#pragma once
// Limits that incoming records must keep beyond what decoding checks. Each validator names
// every broken rule in one error, e.g. "WebUp_Device validation failed: name, name".

#include "core/util/error.h"
#include "types/net_room.h"
#include "types/web_device.h"
#include "types/web_room_message.h"

namespace ferncask::types {

inline constexpr size_t kMaxNameLength = 128;          // device names
inline constexpr size_t kMaxFileNameLength = 255;      // embedded image names
inline constexpr size_t kMaxEmbeddedFileSize = 8388608;  // 8 MiB of embedded image
inline constexpr size_t kMaxReactionLength = 16;

Status Validate(const WebUp_Device& r);
Status Validate(const WebUp_RoomMessage& r);
Status Validate(const Net_RoomMessage& r);

}  // namespace ferncask::types
