#pragma once
// Hooks through which lower layers call into the web layer without depending on it. Start-up
// sets them once with InitChain, before any other thread runs; afterwards they are only read.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/error.h"
#include "types/stored.h"
#include "types/web_peer.h"
#include "types/web_room.h"

namespace ferncask::kv {
class Tx;
}

namespace ferncask::core::chain {

struct Hooks {
  // Restarts the web server's listener (after the node's addresses changed).
  std::function<void()> restartServer;
  // Sends one web parcel with this action code and encoded record to every web session.
  std::function<Status(uint16_t actionCode, std::vector<uint8_t> encodedRecord)> sendParcelToAll;
  // Adds one peer entry to a web peer record.
  std::function<void(types::WebDown_Peer& down, const Bytes& peerId, const types::PeerMeta& meta)>
      formatPeer;
  // Adds one room entry to a web room record, inside the transaction that changed the room;
  // without a meta record it reads the stored one.
  std::function<void(kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                     const types::RoomMeta* meta)>
      formatRoom;
};

void InitChain(Hooks hooks);

// Calling a hook that was not set does nothing; SendParcelToAll then returns "hook not set".
void RestartServer();
Status SendParcelToAll(uint16_t actionCode, std::vector<uint8_t> encodedRecord);
// Unset, these leave the record as it was.
void FormatPeer(types::WebDown_Peer& down, const Bytes& peerId, const types::PeerMeta& meta);
void FormatRoom(kv::Tx& tx, types::WebDown_Room& down, const Bytes& roomId,
                const types::RoomMeta* meta);

}  // namespace ferncask::core::chain
