#pragma once
// Hooks through which lower layers call into the web layer without depending on it. Start-up
// sets them once with InitChain, before any other thread runs; afterwards they are only read.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/util/error.h"

namespace ferncask::core::chain {

struct Hooks {
  // Restarts the web server's listener (after the node's addresses changed).
  std::function<void()> restartServer;
  // Sends one web parcel with this action code and encoded record to every web session.
  std::function<Status(uint16_t actionCode, std::vector<uint8_t> encodedRecord)> sendParcelToAll;
  // FormatPeer and FormatRoom join here with the handshake; they need the store's records.
};

void InitChain(Hooks hooks);

// Calling a hook that was not set does nothing; SendParcelToAll then returns "hook not set".
void RestartServer();
Status SendParcelToAll(uint16_t actionCode, std::vector<uint8_t> encodedRecord);

}  // namespace ferncask::core::chain
