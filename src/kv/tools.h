#pragma once
// Maintenance functions behind the kvtool command: a canonical text dump, a script runner and a
// structural consistency check of a database file.

#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "kv/db.h"

namespace ferncask::kv {

// One line per bucket and per key, depth first in key order:
//   # pagesize <P> txid <T>
//   B <path-hex>              (with_seq: B <path-hex> <sequence>)
//   K <path-hex> <value-hex>  (an empty value is "-")
// Path segments are the lower-case hex of the bucket names and the key, joined by "/".
Status Dump(Tx& tx, std::string* out, bool with_seq = false);

struct ScriptStats {
  int commits = 0;
  int rollbacks = 0;
};

// Runs a script, one operation per line (blank lines and "#" comments are skipped):
//   tx | commit | rollback | mkb P [P...] | put B K V | del B K | delb P | delbraw P | seq B N
// Paths are hex segments joined by "/"; values are hex, "-" (empty) or "@N" (N bytes i % 251).
// The first failing line rolls back the open transaction and ends the run with an error that
// names the line; earlier commits stay.
Result<ScriptStats> RunScript(Db& db, std::string_view script, std::string_view name = "script");

struct CheckReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;  // one line per meta page
  std::string summary;             // "ok: txid ..." when there are no errors
  bool ok() const { return errors.empty(); }
};

// Checks the file read-only: both meta pages, then a bounded walk over every page (bounds,
// flags, element offsets, key order, inline buckets, the freelist, pages reached twice and
// pages neither reachable nor free), then a full read through the store.
// lenient_meta accepts one bad meta page (the state after a torn meta write).
CheckReport CheckFile(const std::string& path, bool lenient_meta = false);

std::string Hex(Bytes b);

}  // namespace ferncask::kv
