/*
 * Test helpers for the key-value store: file I/O, running shell commands with captured output,
 * building and locating the reference tool, and per-test temp directories. Dumps come from the
 * store and from an in-memory Bucket model in one text form ("K path hexvalue-or-dash", "B path
 * [seq]", hex path segments joined by '/'), and ParseDump reads that form back into a model. Gen
 * emits random script text while applying the same operations to its model. Tx works on a copy of
 * committed_ and keeps it only on commit, so ModelDump(model()) is what the store should hold.
 * BulkDelete edits committed_ directly.
 */
#include "kv/kv_helpers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "kv/db.h"
#include "kv/tools.h"

namespace fs = std::filesystem;

namespace kvtest {

// An unreadable path yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Run RunCmd(const std::vector<std::string>& argv) {
  static int n = 0;
  // The pid and a per-process counter keep the output files of concurrent test processes and
  // successive calls apart.
  std::string base = fs::temp_directory_path() / ("kvtest-run-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    // Each argument is single-quoted, and an embedded quote becomes '\'' so the shell sees it
    // literally: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  cmd += "> '" + base + ".out' 2> '" + base + ".err'";
  int rc = std::system(cmd.c_str());
  Run r;
  // -1 when the shell did not exit normally, for example when it was killed by a signal.
  r.rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadFile(base + ".out");
  r.err = ReadFile(base + ".err");
  fs::remove(base + ".out");
  fs::remove(base + ".err");
  return r;
}

// The path is cached only after the binary exists, so a failed build returns "" and is tried again
// on the next call.
std::string Dbref() {
  static std::string path;
  if (!path.empty()) return path;
  std::string dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::string out = dir + "/dbref";
  // Test processes run in parallel: one builds, the others wait on the lock.
  int fd = ::open((out + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  // If the lock file cannot be opened, the build goes ahead without the lock.
  if (fd >= 0) ::flock(fd, LOCK_EX);
  if (!fs::exists(out)) {
    std::string script = std::string(FERNCASK_TESTDATA) + "/../tools/dbref/build.sh";
    Run r = RunCmd({"sh", script, out});
    if (r.rc != 0) ADD_FAILURE() << "building dbref failed:\n" << r.out << r.err;
  }
  if (fd >= 0) ::close(fd);
  if (fs::exists(out)) path = out;
  return path;
}

std::string TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite, test name and pid make the name unique. '/' is replaced because it would otherwise nest
  // directories. remove_all clears anything left from an earlier run with the same name.
  std::string name = std::string("kvtest-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid());
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string OurDump(const std::string& path, bool with_seq) {
  // Opened read-only. A failure records a non-fatal test failure and returns "", which then fails
  // any dump comparison.
  auto db = ferncask::kv::Db::Open(path, {.read_only = true});
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().text();
    return "";
  }
  std::string out;
  auto s = (*db)->View([&](ferncask::kv::Tx& tx) { return ferncask::kv::Dump(tx, &out, with_seq); });
  if (!s) ADD_FAILURE() << "dump " << path << ": " << s.error().text();
  return out;
}

std::string Body(const std::string& dump) {
  // Drops the first (header) line: "hdr\nK 61 01\n" becomes "K 61 01\n", and text without a
  // newline becomes "".
  size_t nl = dump.find('\n');
  return nl == std::string::npos ? "" : dump.substr(nl + 1);
}

std::string HexOf(const std::string& s) {
  return ferncask::kv::Hex(ferncask::kv::AsBytes(s));
}

std::string PathHex(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : "/") + HexOf(p);
  return out;
}

namespace {

// Walks keys and kids together as one sequence ordered by name, so the output order does not
// depend on kind. On an equal name the bucket is printed first, because key_first needs a strict
// less-than. An empty value prints as "-", and sub-buckets recurse with their path as prefix.
void DumpInto(const Bucket& b, const std::string& prefix, bool with_seq, std::string* out) {
  auto k = b.keys.begin();
  auto c = b.kids.begin();
  while (k != b.keys.end() || c != b.kids.end()) {
    bool key_first = c == b.kids.end() || (k != b.keys.end() && k->first < c->first);
    const std::string& name = key_first ? k->first : c->first;
    std::string path = prefix.empty() ? HexOf(name) : prefix + "/" + HexOf(name);
    if (key_first) {
      *out += "K " + path + " " + (k->second.empty() ? "-" : HexOf(k->second)) + "\n";
      ++k;
    } else {
      *out += "B " + path + (with_seq ? " " + std::to_string(c->second.seq) : "") + "\n";
      DumpInto(c->second, path, with_seq, out);
      ++c;
    }
  }
}

std::string Unhex(const std::string& h) {
  std::string out;
  // Two hex digits per byte: "6162" gives "ab". A trailing odd digit is ignored, and a non-hex
  // pair makes stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::string ModelDump(const Bucket& root, bool with_seq) {
  std::string out;
  DumpInto(root, "", with_seq, &out);
  return out;
}

Bucket ParseDump(const std::string& dump) {
  Bucket root;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string kind, path, value;
    w >> kind >> path >> value;
    // Skips the header and any line that is not B or K. Intermediate buckets on the path are
    // created by operator[] if they are not there yet. A B line without a third field keeps the
    // default seq.
    if (kind != "B" && kind != "K") continue;
    std::vector<std::string> segs;
    std::stringstream ps(path);
    for (std::string s; std::getline(ps, s, '/');) segs.push_back(Unhex(s));
    Bucket* b = &root;
    for (size_t i = 0; i + 1 < segs.size(); ++i) b = &b->kids[segs[i]];
    if (kind == "B") {
      Bucket& nb = b->kids[segs.back()];
      if (!value.empty()) nb.seq = std::stoull(value);
    } else {
      b->keys[segs.back()] = value == "-" ? "" : Unhex(value);
    }
  }
  return root;
}

// ---------------------------------------------------------------------------------------------
// Gen

std::vector<std::vector<std::string>> Gen::Paths(const Bucket& root) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  // Depth-first pre-order over every bucket, root excluded, so each path is listed before its
  // children's.
  std::function<void(const Bucket&)> walk = [&](const Bucket& b) {
    for (const auto& [name, kid] : b.kids) {
      cur.push_back(name);
      out.push_back(cur);
      walk(kid);
      cur.pop_back();
    }
  };
  walk(root);
  return out;
}

std::string Gen::Key() {
  // Thresholds on r choose the shape: r < 2 is a large random key sized from the page size, below
  // 150 an ascending counter, below 300 "k" plus a number, below 400 a medium random key, and the
  // rest short random keys.
  uint64_t r = Pick(1000);
  std::string k;
  if (r < 2) {  // a key of about a quarter to one and a half pages
    k.resize(ps_ / 4 + Pick(ps_ + ps_ / 4));
  } else if (r < 150) {  // ascending 8-byte keys, appended at the end
    uint64_t n = ++counter_;
    // Big-endian bytes, so each counter key sorts after every earlier one, which makes these keys
    // append at the end.
    for (int i = 7; i >= 0; --i) k += static_cast<char>(n >> (8 * i));
    return k;
  } else if (r < 300) {
    return "k" + std::to_string(Pick(5000));
  } else if (r < 400) {
    k.resize(17 + Pick(184));
  } else {
    k.resize(1 + Pick(16));
  }
  for (char& c : k) c = static_cast<char>(Pick(256));
  return k;
}

std::string Gen::Value() {
  uint64_t r = Pick(1000);
  size_t n;
  // Empty values in the lowest band; the top bands give values larger than one and three pages.
  if (r < 50) n = 0;
  else if (r < 900) n = 1 + Pick(200);
  else if (r < 980) n = 200 + Pick(1000);
  else if (r < 996) n = ps_ + Pick(ps_ * 3 / 2);
  else n = 3 * ps_ + Pick(3 * ps_);
  std::string v(n, '\0');
  for (char& c : v) c = static_cast<char>(Pick(256));
  return v;
}

std::string Gen::Op(Bucket& root) {
  auto paths = Paths(root);
  uint64_t r = Pick(1000);
  if (paths.empty() || r < 40) {  // a new bucket, up to four deep
    std::vector<std::string> path;
    if (!paths.empty() && Pick(3) != 0) path = paths[Pick(paths.size())];
    // A path already four deep is cut to a random shorter prefix, so the new bucket is at most
    // four deep.
    if (path.size() >= 4) path.resize(Pick(4));
    Bucket* b = &root;
    for (const auto& p : path) b = &b->kids[p];
    std::string name = Pick(2) ? "b" + std::to_string(Pick(40)) : Key().substr(0, 40);
    // A bucket may not take the name of an existing key, so the op is dropped and "" adds nothing
    // to the script.
    if (b->keys.count(name)) return "";
    path.push_back(name);
    b->kids[name];
    return "mkb " + PathHex(path) + "\n";
  }
  auto path = paths[Pick(paths.size())];
  Bucket* b = &root;
  for (const auto& p : path) b = &b->kids[p];
  if (r < 45 && path.size() > 0) {  // delete a bucket with all below it
    Bucket* parent = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) parent = &parent->kids[path[i]];
    parent->kids.erase(path.back());
    return "delb " + PathHex(path) + "\n";
  }
  if (r < 65) {
    // Raw 64-bit generator output, so it can reach the full unsigned range.
    b->seq = rng_();
    return "seq " + PathHex(path) + " " + std::to_string(b->seq) + "\n";
  }
  if (r < 250 && !b->keys.empty()) {  // delete an existing key
    auto it = b->keys.begin();
    // Only the first 50 keys are candidates, which bounds the cost of std::advance.
    std::advance(it, Pick(std::min<size_t>(b->keys.size(), 50)));
    std::string line = "del " + PathHex(path) + " " + HexOf(it->first) + "\n";
    b->keys.erase(it);
    return line;
  }
  std::string key;
  if (r < 350 && !b->keys.empty()) {  // overwrite an existing key
    auto it = b->keys.begin();
    std::advance(it, Pick(std::min<size_t>(b->keys.size(), 50)));
    key = it->first;
  } else {
    key = Key();
  }
  // The same clash the other way: a key that names an existing bucket is not put.
  if (b->kids.count(key)) return "";
  std::string value = Value();
  b->keys[key] = value;
  std::string v = value.empty() ? "-" : HexOf(value);
  return "put " + PathHex(path) + " " + HexOf(key) + " " + v + "\n";
}

std::string Gen::Tx(size_t n, double rollback_odds) {
  Bucket work = committed_;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Op(work);
  // The rollback draw comes after the ops, so it does not change which ops were generated. A
  // dropped op means a transaction may hold fewer than n lines.
  bool rollback = std::uniform_real_distribution<double>(0, 1)(rng_) < rollback_odds;
  if (rollback) return "tx\n" + out + "rollback\n";
  committed_ = std::move(work);
  return "tx\n" + out + "commit\n";
}

std::string Gen::BulkDelete() {
  // Chooses the bucket with the most keys, the first in Paths order on a tie, and deletes about
  // 60% of its keys in one committed transaction. It returns "" when no bucket has any keys.
  auto paths = Paths(committed_);
  std::vector<std::string> best;
  size_t most = 0;
  for (const auto& p : paths) {
    Bucket* b = &committed_;
    for (const auto& s : p) b = &b->kids[s];
    if (b->keys.size() > most) {
      most = b->keys.size();
      best = p;
    }
  }
  if (best.empty()) return "";
  Bucket* b = &committed_;
  for (const auto& s : best) b = &b->kids[s];
  std::string out = "tx\n";
  for (auto it = b->keys.begin(); it != b->keys.end();) {
    if (Pick(10) < 6) {
      out += "del " + PathHex(best) + " " + HexOf(it->first) + "\n";
      it = b->keys.erase(it);
    } else {
      ++it;
    }
  }
  return out + "commit\n";
}

}  // namespace kvtest
