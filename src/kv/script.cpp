/*
 * Runs a line-based script of bucket operations against the database, grouping them into update
 * transactions. Lines are split into whitespace-separated words; blank lines and lines whose first
 * word starts with '#' are skipped. "tx", "commit" and "rollback" close the open group, and any
 * other line is queued into the open group, opening one if needed. On close, the queued operations
 * are replayed inside one Db::Update, and a rollback group deliberately fails so that nothing is
 * written. Paths are '/'-separated hex segments, and errors name the script and the line of the
 * failing operation.
 */
#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kv/tools.h"

namespace ferncask::kv {
namespace {

struct Op {
  int line = 0;
  std::vector<std::string> fields;
};

Result<std::vector<uint8_t>> FromHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return Error("odd length hex string");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex byte");
    // Pairs map to one byte each: "3F" gives 3*16+15 = 63.
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

Result<std::vector<std::vector<uint8_t>>> ParsePath(const std::string& s) {
  if (s.empty()) return Error("empty path");
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('/', start);
    std::string_view seg(s.data() + start, (end == std::string::npos ? s.size() : end) - start);
    // Both "ab//cd" and a trailing '/' yield an empty segment and are rejected.
    if (seg.empty()) return Error("path " + s + ": empty segment");
    auto b = FromHex(seg);
    if (!b) return b.error().Wrap("path " + s);
    out.push_back(std::move(*b));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

Result<std::vector<uint8_t>> ParseValue(const std::string& s) {
  // "-" stands for an empty value.
  if (s == "-") return std::vector<uint8_t>{};
  if (!s.empty() && s[0] == '@') {
    size_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
    // The length is checked against kMaxValueSize before the buffer is allocated.
    if (ec != std::errc() || p != s.data() + s.size() || s.size() == 1 || n > kMaxValueSize) {
      return Error("bad pattern length " + s);
    }
    std::vector<uint8_t> v(n);
    // A repeating 0..250 ramp: "@300" gives bytes 0 to 250, then 0 to 48.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
  }
  return FromHex(s);
}

Result<Bucket*> BucketAt(Tx& tx, const std::vector<std::vector<uint8_t>>& path) {
  // ParsePath never returns an empty path, so path[0] exists; the first level is looked up at the
  // top level, and an absent level stops the loop.
  Bucket* b = tx.Bucket(Bytes(path[0]));
  for (size_t i = 1; b && i < path.size(); ++i) b = b->Nested(Bytes(path[i]));
  if (!b) return Error("bucket not found");
  return b;
}

Status Exec(Tx& tx, const Op& op) {
  const std::string& name = op.fields[0];
  std::vector<std::string> a(op.fields.begin() + 1, op.fields.end());
  auto need = [&](size_t n) -> Status {
    if (a.size() != n) {
      return Error(name + ": want " + std::to_string(n) + " argument(s), got " + std::to_string(a.size()));
    }
    return Ok();
  };
  if (name == "mkb") {
    if (a.empty()) return Error("mkb: want at least 1 path");
    for (const auto& s : a) {
      auto p = ParsePath(s);
      if (!p) return p.error();
      auto b = tx.CreateBucketIfNotExists(Bytes((*p)[0]));
      // Missing parents are created level by level, and the loop stops at the first failed level.
      for (size_t i = 1; b && i < p->size(); ++i) b = (*b)->CreateBucketIfNotExists(Bytes((*p)[i]));
      if (!b) return b.error().Wrap("mkb " + s);
    }
    return Ok();
  }
  if (name == "put" || name == "del" || name == "seq") {
    // put takes path, key and value; del and seq take path plus key or number.
    if (Status s = need(name == "put" ? 3 : 2); !s) return s;
    auto p = ParsePath(a[0]);
    if (!p) return p.error();
    if (name == "seq") {
      uint64_t n = 0;
      // The sequence must be decimal and use the whole word.
      auto [end, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), n);
      if (ec != std::errc() || end != a[1].data() + a[1].size()) return Error("seq: invalid number " + a[1]);
      auto b = BucketAt(tx, *p);
      if (!b) return b.error().Wrap("seq " + a[0]);
      return (*b)->SetSequence(n);
    }
    auto k = FromHex(a[1]);
    if (!k) return k.error().Wrap("key");
    std::vector<uint8_t> v;
    if (name == "put") {
      auto pv = ParseValue(a[2]);
      if (!pv) return pv.error().Wrap("value");
      v = std::move(*pv);
    }
    auto b = BucketAt(tx, *p);
    if (!b) return b.error().Wrap(name + " " + a[0]);
    if (name == "put") return (*b)->Put(Bytes(*k), Bytes(v));
    return (*b)->Delete(Bytes(*k));
  }
  // delbraw is handled exactly like delb.
  if (name == "delb" || name == "delbraw") {
    if (Status s = need(1); !s) return s;
    auto p = ParsePath(a[0]);
    if (!p) return p.error();
    // A one-segment path is deleted from the top level, and a longer one from its parent bucket.
    if (p->size() == 1) return tx.DeleteBucket(Bytes((*p)[0]));
    auto parent = BucketAt(tx, std::vector<std::vector<uint8_t>>(p->begin(), p->end() - 1));
    if (!parent) return parent.error().Wrap(name + " " + a[0]);
    return (*parent)->DeleteBucket(Bytes(p->back()));
  }
  return Error("unknown operation \"" + name + "\"");
}

}  // namespace

Result<ScriptStats> RunScript(Db& db, std::string_view script, std::string_view name) {
  ScriptStats stats;
  // Disengaged means no group is open; engaged but empty means "tx" opened a group that has no
  // operations yet.
  std::optional<std::vector<Op>> open;  // the operations of the open transaction
  int failed_line = 0;
  // Runs the open transaction's operations; commits them, or throws them away for a rollback.
  auto finish = [&](bool commit) -> Status {
    // Nothing open means nothing to do, so "commit" or "rollback" without a group is accepted.
    if (!open) return Ok();
    std::vector<Op> ops = std::move(*open);
    open.reset();
    Status s = db.Update([&](Tx& tx) -> Status {
      for (const Op& op : ops) {
        // The failing operation's line is recorded so that the error points at it, not at the line
        // that closed the group.
        if (Status e = Exec(tx, op); !e) {
          failed_line = op.line;
          return e;
        }
      }
      // A rollback group returns an error on purpose, and Update then writes nothing.
      return commit ? Ok() : Status(Error("rolled back"));
    });
    if (!commit && s.ok()) return Error("rollback committed");
    // failed_line is still 0 only when the sole failure was the deliberate "rolled back"; a real
    // operation error in a rollback group is returned below.
    if (!commit && failed_line == 0) {
      stats.rollbacks++;
      return Ok();
    }
    if (s) stats.commits++;
    return s;
  };
  auto fail = [&](int line, const Error& e) -> Error {
    return Error(std::string(name) + ":" + std::to_string(line) + ": " + e.text() +
                 " (current transaction rolled back; " + std::to_string(stats.commits) +
                 " earlier commit(s) kept)");
  };

  std::istringstream in{std::string(script)};
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    std::istringstream words(text);
    Op op{.line = line};
    for (std::string w; words >> w;) op.fields.push_back(w);
    // Words are never empty, so the first character of the first word always exists.
    if (op.fields.empty() || op.fields[0][0] == '#') continue;
    const std::string& cmd = op.fields[0];
    if (cmd == "tx" || cmd == "commit" || cmd == "rollback") {
      if (op.fields.size() != 1) return fail(line, Error(cmd + ": want 0 argument(s), got " + std::to_string(op.fields.size() - 1)));
      // "tx" first commits any group still open, then opens a new one.
      if (Status s = finish(cmd != "rollback"); !s) return fail(failed_line ? failed_line : line, s.error());
      if (cmd == "tx") open.emplace();
      continue;
    }
    // An operation outside any "tx" opens an implicit group, which the next tx, commit, rollback
    // or the end of the script closes.
    if (!open) open.emplace();
    open->push_back(std::move(op));
  }
  // At the end of the script any open group is committed, and a failure with no operation line is
  // reported at the last line read.
  if (Status s = finish(true); !s) return fail(failed_line ? failed_line : line, s.error());
  return stats;
}

}  // namespace ferncask::kv
