#pragma once
// Editing the reaction list of a stored room message. The list keeps: one entry per text, each
// peer at most once per entry, no empty entry; entries in the order their texts were first used
// and peers in the order they reacted.

#include <string_view>
#include <vector>

#include "core/util/bytes.h"
#include "types/stored.h"

namespace ferncask::core::util {

// Action codes sent to peers for a reaction change.
inline constexpr int kReactionAdded = 1;
inline constexpr int kReactionRemoved = 3;

// Adds the peer's reaction with text, or removes it when the peer already gave it. Returns
// kReactionAdded or kReactionRemoved.
int ReactionToggle(const Bytes& peer_id, std::string_view text,
                   std::vector<types::RoomMessage__Reacts>& reacts);
// Adds the peer's reaction; nothing changes if the peer already gave it.
void ReactionCreate(const Bytes& peer_id, std::string_view text,
                    std::vector<types::RoomMessage__Reacts>& reacts);
// Removes the peer's reaction; nothing changes if the peer didn't give it.
void ReactionDelete(const Bytes& peer_id, std::string_view text,
                    std::vector<types::RoomMessage__Reacts>& reacts);

}  // namespace ferncask::core::util
