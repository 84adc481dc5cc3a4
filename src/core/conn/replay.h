#pragma once
// Delivery that survives offline peers: a parcel that cannot be delivered goes into the peer's
// replay queue, which is sent, oldest first, the next time this node reaches the peer.

#include <cstdint>

#include "core/conn/conn.h"
#include "core/util/bytes.h"
#include "core/util/error.h"
#include "types/net_parcel.h"
#include "types/record.h"

namespace ferncask::core::conn {

// Entries older than this many calendar days are dropped unsent.
inline constexpr int kReplayLifetimeDays = 21;

// Sends one parcel (action code, encoded record) to every other member of the room, each in a
// task of its own with replay; returns at once. "no peers found in given room" when no other
// member has a network record.
Status SendToRoomWithReplay(const Bytes& roomId, uint16_t action, const Bytes& payload);

template <types::Record R>
Status SendToRoomWithReplay(const Bytes& roomId, uint16_t action, const R& record) {
  return SendToRoomWithReplay(roomId, action, types::Encode(record));
}

// One peer, one parcel, in a task of its own: dial, send the queue, send the parcel; on any
// failure the parcel is queued. Nothing is reported.
void DeliverWithReplay(const Bytes& peerId, const types::PeerNet& peerNet, const types::Net_Parcel& parcel);

// Appends one parcel to the peer's queue; a storage error is dropped.
void ScheduleReplay(const Bytes& peerId, const types::Net_Parcel& parcel);

// Sends the queue of the connection's peer on it, oldest first; stops at the first failed write.
Status SendReplays(Parconn& conn);

}  // namespace ferncask::core::conn
