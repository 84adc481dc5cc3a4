/*
 * Table-driven checks of ReactionToggle, ReactionCreate and ReactionDelete on a list of reaction
 * entries, each holding a text and the IDs of the peers who used it. Each case copies its starting
 * list, applies one operation for one peer and text, and compares the whole resulting list, so
 * both content and order matter. Show renders a list as text for failure messages. A second test
 * checks that toggling the same reaction twice gives back the starting list.
 */
#include "core/util/reactions.h"

#include <gtest/gtest.h>

namespace ferncask::core::util {
namespace {

using Reacts = std::vector<types::RoomMessage__Reacts>;

// One-byte peer IDs, so Show prints them as 161, 178 and 195.
const Bytes kA{0xa1};
const Bytes kB{0xb2};
const Bytes kC{0xc3};

types::RoomMessage__Reacts R(std::string text, std::vector<Bytes> peers) {
  types::RoomMessage__Reacts r;
  r.Text = std::move(text);
  r.PeerIds = std::move(peers);
  return r;
}

// Renders each entry as "[text: ids]" with the first byte of each ID in decimal, or -1 for an
// empty ID; for example R("x", {kA, kB}) becomes "[x: 161 178]".
std::string Show(const Reacts& reacts) {
  std::string out;
  for (const auto& r : reacts) {
    out += "[" + r.Text + ":";
    for (const Bytes& p : r.PeerIds) out += " " + std::to_string(p.empty() ? -1 : p[0]);
    out += "]";
  }
  return out;
}

enum class Op { Toggle, Create, Delete };

TEST(Reactions, Cases) {
  struct Case {
    const char* name;
    Reacts before;
    Op op;
    Bytes peer;
    std::string text;
    Reacts after;
    // Compared only for Toggle cases; Create and Delete cases carry 0, which the loop never
    // checks.
    int code;  // for Toggle
  };
  // The table pins these rules: a new peer goes to the end of its entry and a new text to the end
  // of the list; removing a peer keeps the order of the rest, and an entry left with no peers is
  // dropped; texts match exactly, so "x" and "X" are separate entries; Create by a listed peer and
  // Delete of an unknown text or peer change nothing.
  const Case cases[] = {
      {"toggle on empty list adds", {}, Op::Toggle, kA, "👍", {R("👍", {kA})}, kReactionAdded},
      {"toggle again removes entry", {R("👍", {kA})}, Op::Toggle, kA, "👍", {}, kReactionRemoved},
      {"toggle adds peer at end", {R("x", {kA})}, Op::Toggle, kB, "x", {R("x", {kA, kB})},
       kReactionAdded},
      {"first of two toggles off, entry stays", {R("x", {kA, kB})}, Op::Toggle, kA, "x",
       {R("x", {kB})}, kReactionRemoved},
      {"middle peer removed, order kept", {R("x", {kA, kB, kC})}, Op::Toggle, kB, "x",
       {R("x", {kA, kC})}, kReactionRemoved},
      {"middle entry removed, order kept", {R("a", {kA}), R("b", {kB}), R("c", {kA})},
       Op::Toggle, kB, "b", {R("a", {kA}), R("c", {kA})}, kReactionRemoved},
      {"new text appended", {R("a", {kA}), R("b", {kB})}, Op::Toggle, kB, "c",
       {R("a", {kA}), R("b", {kB}), R("c", {kB})}, kReactionAdded},
      {"texts compare exactly", {R("x", {kA})}, Op::Toggle, kA, "X",
       {R("x", {kA}), R("X", {kA})}, kReactionAdded},
      {"create by listed peer changes nothing", {R("x", {kA, kB})}, Op::Create, kA, "x",
       {R("x", {kA, kB})}, 0},
      {"create adds peer", {R("x", {kA})}, Op::Create, kC, "x", {R("x", {kA, kC})}, 0},
      {"create new text", {R("x", {kA})}, Op::Create, kA, "y", {R("x", {kA}), R("y", {kA})}, 0},
      {"delete of missing text changes nothing", {R("x", {kA})}, Op::Delete, kA, "y",
       {R("x", {kA})}, 0},
      {"delete of unlisted peer changes nothing", {R("x", {kA})}, Op::Delete, kB, "x",
       {R("x", {kA})}, 0},
      {"delete keeps other peers", {R("x", {kA, kB})}, Op::Delete, kA, "x", {R("x", {kB})}, 0},
      {"delete of last peer removes entry", {R("x", {kA}), R("y", {kB})}, Op::Delete, kA, "x",
       {R("y", {kB})}, 0},
  };
  for (const Case& c : cases) {
    // Works on a copy so every case starts from its own untouched list.
    Reacts reacts = c.before;
    switch (c.op) {
      case Op::Toggle:
        EXPECT_EQ(ReactionToggle(c.peer, c.text, reacts), c.code) << c.name;
        break;
      case Op::Create:
        ReactionCreate(c.peer, c.text, reacts);
        break;
      case Op::Delete:
        ReactionDelete(c.peer, c.text, reacts);
        break;
    }
    EXPECT_EQ(reacts, c.after) << c.name << ": got " << Show(reacts);
  }
}

// Covers an entry the peer is not yet in ("a"), one with two other peers ("b") and a new text
// ("c"); for "c" the removal must also drop the entry it created.
TEST(Reactions, ToggleTwiceRestoresList) {
  const Reacts start{R("a", {kB}), R("b", {kB, kC})};
  for (const char* text : {"a", "b", "c"}) {
    Reacts reacts = start;
    EXPECT_EQ(ReactionToggle(kA, text, reacts), kReactionAdded);
    EXPECT_EQ(ReactionToggle(kA, text, reacts), kReactionRemoved);
    EXPECT_EQ(reacts, start) << text << ": got " << Show(reacts);
  }
}

}  // namespace
}  // namespace ferncask::core::util
