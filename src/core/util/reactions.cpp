/*
 * Edits a message's reaction list in place through two helpers. Add appends a new entry at the end
 * for an unseen text, or appends the peer to the existing entry. Remove drops the peer and then
 * the entry once it is empty. The public calls only choose which helper runs.
 */
#include "core/util/reactions.h"

#include <algorithm>
#include <utility>

namespace ferncask::core::util {

namespace {

using Reacts = std::vector<types::RoomMessage__Reacts>;

// Linear search for the first entry with this text. Because each text has one entry, no later
// entry could match.
Reacts::iterator FindText(Reacts& reacts, std::string_view text) {
  return std::find_if(reacts.begin(), reacts.end(),
                      [&](const types::RoomMessage__Reacts& r) { return r.Text == text; });
}

// Adds the peer; false if it was already there.
bool Add(const Bytes& peer_id, std::string_view text, Reacts& reacts) {
  auto entry = FindText(reacts, text);
  if (entry == reacts.end()) {
    types::RoomMessage__Reacts added;
    added.PeerIds.push_back(peer_id);
    added.Text = std::string(text);
    reacts.push_back(std::move(added));
    return true;
  }
  auto& ids = entry->PeerIds;
  if (std::find(ids.begin(), ids.end(), peer_id) != ids.end()) return false;
  ids.push_back(peer_id);
  return true;
}

// Removes the peer, and the entry when it becomes empty; false if the peer wasn't there.
bool Remove(const Bytes& peer_id, std::string_view text, Reacts& reacts) {
  auto entry = FindText(reacts, text);
  if (entry == reacts.end()) return false;
  auto& ids = entry->PeerIds;
  auto pos = std::find(ids.begin(), ids.end(), peer_id);
  if (pos == ids.end()) return false;
  ids.erase(pos);
  // Erasing the entry here invalidates ids, so nothing touches ids after this.
  if (ids.empty()) reacts.erase(entry);
  return true;
}

}  // namespace

int ReactionToggle(const Bytes& peer_id, std::string_view text, Reacts& reacts) {
  // Example: with {"x": [A]}, toggling A on "x" empties and removes the entry and returns 3.
  // Toggling again appends a new entry and returns 1. Add cannot refuse here, since Remove has
  // just found the peer absent.
  if (Remove(peer_id, text, reacts)) return kReactionRemoved;
  Add(peer_id, text, reacts);
  return kReactionAdded;
}

void ReactionCreate(const Bytes& peer_id, std::string_view text, Reacts& reacts) {
  Add(peer_id, text, reacts);
}

void ReactionDelete(const Bytes& peer_id, std::string_view text, Reacts& reacts) {
  Remove(peer_id, text, reacts);
}

}  // namespace ferncask::core::util
