/*
 * Renders a transaction's snapshot as text: a header line with page size and txid, then a
 * depth-first walk of every bucket in key order, giving "K path value" per key and "B path"
 * (optionally with its sequence) per nested bucket. Path segments and values are lowercase hex
 * joined by '/', and an empty value prints as "-".
 */
#include <string>

#include "kv/tools.h"

namespace ferncask::kv {

// Two lowercase digits per byte, high nibble first: bytes {0x3f, 0x0a} become "3f0a".
std::string Hex(Bytes b) {
  static const char digits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

namespace {

// Deeper nesting than this only comes from a damaged file whose buckets point back up.
constexpr int kMaxBucketDepth = 1000;

Status DumpBucket(Bucket& b, const std::string& prefix, std::string* out, bool with_seq, int depth) {
  if (depth > kMaxBucketDepth) return Error("invalid database");
  auto c = b.Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    std::string path = prefix.empty() ? Hex(e->key) : prefix + "/" + Hex(e->key);
    if (!e->bucket) {
      *out += "K " + path + " " + (e->value.empty() ? std::string("-") : Hex(e->value)) + "\n";
      continue;
    }
    // The cursor reported a bucket entry; if it cannot be opened, the file is treated as damaged.
    Bucket* child = b.Nested(e->key);
    if (!child) return Error("invalid database");
    *out += "B " + path;
    if (with_seq) *out += " " + std::to_string(child->Sequence());
    *out += "\n";
    if (Status s = DumpBucket(*child, path, out, with_seq, depth + 1); !s) return s;
  }
  return Ok();
}

}  // namespace

Status Dump(Tx& tx, std::string* out, bool with_seq) {
  *out += "# pagesize " + std::to_string(tx.page_size()) + " txid " + std::to_string(tx.id()) + "\n";
  if (Status s = DumpBucket(tx.Root(), "", out, with_seq, 0); !s) return s;
  // Damage turns lookups into absent results rather than errors, so a walk that finished can still
  // have skipped parts; this reports them.
  return tx.damage();
}

}  // namespace ferncask::kv
