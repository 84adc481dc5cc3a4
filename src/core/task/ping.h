#pragma once
// The hourly reach-out to every peer: measures whether it is online and sends its replay queue.

#include "core/datetime/datetime.h"

namespace ferncask::core::task {

// Ping records older than this many calendar days are deleted by the next ping of that peer.
inline constexpr int kPingLifetimeDays = 15;

// Starts one task per peer and returns at once.
void PeerPingAndReplay();
// The same as of `now` (tests); returns once every peer's task has ended when `wait` is set.
void PeerPingAndReplayAt(const datetime::DateTime& now, bool wait);

}  // namespace ferncask::core::task
