/*
 * Forwards each call to the matching hook stored in one global by InitChain, and does nothing when
 * that hook is empty.
 */
#include "core/chain/chain.h"

namespace ferncask::core::chain {
namespace {

Hooks g_hooks;

}  // namespace

// All four hooks are replaced together, so a hook left empty in the argument clears one set
// earlier.
void InitChain(Hooks hooks) { g_hooks = std::move(hooks); }

void RestartServer() {
  if (g_hooks.restartServer) g_hooks.restartServer();
}

Status SendParcelToAll(uint16_t actionCode, std::vector<uint8_t> encodedRecord) {
  if (!g_hooks.sendParcelToAll) return Error("hook not set");
  return g_hooks.sendParcelToAll(actionCode, std::move(encodedRecord));
}

void FormatPeer(types::WebDown_Peer& down, const Bytes& peerId, const types::PeerMeta& meta) {
  if (g_hooks.formatPeer) g_hooks.formatPeer(down, peerId, meta);
}

void FormatRoom(kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                const types::RoomMeta* meta) {
  if (g_hooks.formatRoom) g_hooks.formatRoom(tx, down, roomId, meta);
}

}  // namespace ferncask::core::chain
