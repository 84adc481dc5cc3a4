#include "core/chain/chain.h"

namespace ferncask::core::chain {
namespace {

Hooks g_hooks;

}  // namespace

void InitChain(Hooks hooks) { g_hooks = std::move(hooks); }

void RestartServer() {
  if (g_hooks.restartServer) g_hooks.restartServer();
}

Status SendParcelToAll(uint16_t actionCode, std::vector<uint8_t> encodedRecord) {
  if (!g_hooks.sendParcelToAll) return Error("hook not set");
  return g_hooks.sendParcelToAll(actionCode, std::move(encodedRecord));
}

}  // namespace ferncask::core::chain
