// kvtool: dump, check, script and benchmark the node's database file.
//
//   kvtool dump [-seq] FILE           canonical text dump (after a structural check)
//   kvtool check [-lenient-meta] FILE  consistency check; exit 1 with findings
//   kvtool write [-pagesize N] [-nosync] FILE SCRIPT
//   kvtool bench [-keep] FILE          fixed benchmark; FILE is recreated and removed afterwards
//
// Exit codes: 0 ok, 1 a bad file or check findings, 2 usage, script or open errors.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "kv/db.h"
#include "kv/tools.h"

using namespace ferncask;

namespace {

// Returns 2, the usage exit code, so callers can write `return Usage()`.
int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  kvtool dump [-seq] FILE\n"
               "  kvtool check [-lenient-meta] FILE\n"
               "  kvtool write [-pagesize N] [-nosync] FILE SCRIPT\n"
               "  kvtool bench [-keep] FILE\n");
  return 2;
}

// Used for script, open and close errors as well as bad options, all of which exit with 2.
int Fail(const std::string& text) {
  std::fprintf(stderr, "kvtool: %s\n", text.c_str());
  return 2;
}

// Runs the structural check first and opens the file read-only only when the check has no errors.
// The dump is built in memory and written out in one go after it succeeds, so a failed dump prints
// nothing to stdout. Check or dump errors exit with 1, and an open error exits with 2.
int Dump(bool with_seq, const std::string& path) {
  kv::CheckReport r = kv::CheckFile(path);
  if (!r.ok()) {
    for (const auto& e : r.errors) std::fprintf(stderr, "kvtool: %s\n", e.c_str());
    return 1;
  }
  auto db = kv::Db::Open(path, {.read_only = true});
  if (!db) return Fail("open: " + db.error().text());
  std::string out;
  Status s = (*db)->View([&](kv::Tx& tx) { return kv::Dump(tx, &out, with_seq); });
  if (!s) {
    std::fprintf(stderr, "kvtool: dump: %s\n", s.error().text().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Check(bool lenient, const std::string& path) {
  kv::CheckReport r = kv::CheckFile(path, lenient);
  // Notes, warnings and errors all go to stdout, and the summary is printed only when there are no
  // errors.
  for (const auto& n : r.notes) std::printf("# %s\n", n.c_str());
  for (const auto& w : r.warnings) std::printf("warning: %s\n", w.c_str());
  for (const auto& e : r.errors) std::printf("error: %s\n", e.c_str());
  if (!r.ok()) {
    std::printf("FAIL: %zu error(s)\n", r.errors.size());
    return 1;
  }
  std::printf("%s\n", r.summary.c_str());
  return 0;
}

// The whole script is read before the database is opened, so an unreadable script stops before the
// open. The explicit Close lets a close error be reported with exit code 2.
int Write(const kv::Options& options, const std::string& path, const std::string& script_path) {
  std::ifstream in(script_path, std::ios::binary);
  if (!in) return Fail("cannot read " + script_path);
  std::stringstream text;
  text << in.rdbuf();
  auto db = kv::Db::Open(path, options);
  if (!db) return Fail("open: " + db.error().text());
  auto r = kv::RunScript(**db, text.str(), script_path);
  if (!r) return Fail(r.error().text());
  if (Status s = (*db)->Close(); !s) return Fail("close: " + s.error().text());
  std::fprintf(stderr, "kvtool write: %d commit(s), %d rollback(s)\n", r->commits, r->rollbacks);
  return 0;
}

// The same workload as the reference tool's bench: keys 0x01 + big-endian microsecond time.
std::vector<uint8_t> BenchKey(uint64_t i) {
  std::vector<uint8_t> k(9);
  k[0] = 0x01;
  // For example, i=0 gives the base time, and i=1 gives base + 1000 + (7919 % 500 = 419) = base +
  // 1419. The jitter stays under 500 µs while the step is 1000, so the timestamps strictly
  // increase with i.
  uint64_t ts = 1'700'000'000'000'000ull + i * 1000 + (i * 7919 % 500);
  // Writes the bytes most significant first, with b=0 taking bits 56 to 63, so byte order of the
  // keys matches numeric order.
  for (int b = 0; b < 8; ++b) k[1 + b] = static_cast<uint8_t>(ts >> (56 - 8 * b));
  return k;
}

std::vector<uint8_t> BenchValue(uint64_t i, int round) {
  std::vector<uint8_t> v(200);
  for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<uint8_t>((i + j) % 251);
  // round is cut to its low 8 bits. This makes each update write a value that differs from the one
  // stored before.
  v[0] = static_cast<uint8_t>(round);
  return v;
}

int Bench(bool keep, const std::string& path) {
  constexpr int kKeys = 100000, kCommits = 1000, kGetTx = 1000, kGetsPerTx = 1000, kScans = 10;
  ::unlink(path.c_str());
  auto opened = kv::Db::Open(path);
  if (!opened) return Fail("open: " + opened.error().text());
  kv::Db& db = **opened;
  std::printf("# kvtool bench: pagesize %u\n", db.page_size());
  using Clock = std::chrono::steady_clock;
  // Rates go to stdout and raw counts and times go to stderr. The flush makes each rate line
  // appear as soon as its phase ends.
  auto report = [](const char* name, int n, Clock::duration d) {
    double secs = std::chrono::duration<double>(d).count();
    std::printf("%s %.0f ops/s\n", name, n / secs);
    std::fprintf(stderr, "# %s: %d ops in %.3f s\n", name, n, secs);
    std::fflush(stdout);
  };
  std::vector<std::vector<uint8_t>> keys(kKeys);
  for (int i = 0; i < kKeys; ++i) keys[i] = BenchKey(i);
  // Returns null if either the outer or the nested bucket is missing, and the callers turn that
  // into an error.
  auto series = [](kv::Tx& tx) -> kv::Bucket* {
    kv::Bucket* b = tx.Bucket("bench");
    return b ? b->Nested("series") : nullptr;
  };

  auto t0 = Clock::now();
  // All 100000 puts run in a single transaction.
  Status s = db.Update([&](kv::Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("bench");
    if (!b) return b.error();
    auto c = (*b)->CreateBucketIfNotExists("series");
    if (!c) return c.error();
    for (int i = 0; i < kKeys; ++i) {
      auto v = BenchValue(i, 0);
      if (Status p = (*c)->Put(kv::Bytes(keys[i]), kv::Bytes(v)); !p) return p;
    }
    return Ok();
  });
  if (!s) return Fail("bench: " + s.error().text());
  report("put_100k_1tx", kKeys, Clock::now() - t0);

  // The fixed seed makes the sequence of picked keys repeat from run to run. pick is shared by the
  // update and get phases, so the gets continue the same stream.
  std::mt19937_64 rng(1);
  auto pick = [&] { return static_cast<int>(rng() % kKeys); };
  t0 = Clock::now();
  for (int r = 1; r <= kCommits; ++r) {
    int i = pick();
    // One transaction for each put, giving kCommits separate commits.
    s = db.Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = series(tx);
      if (!b) return Error("bucket not found");
      auto v = BenchValue(i, r);
      return b->Put(kv::Bytes(keys[i]), kv::Bytes(v));
    });
    if (!s) return Fail("bench: update: " + s.error().text());
  }
  report("commit_1put_x1000", kCommits, Clock::now() - t0);

  size_t bytes = 0;
  t0 = Clock::now();
  for (int t = 0; t < kGetTx; ++t) {
    s = db.View([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = series(tx);
      if (!b) return Error("bucket not found");
      for (int j = 0; j < kGetsPerTx; ++j) {
        auto v = b->Get(kv::Bytes(keys[pick()]));
        // BenchValue always produces 200 bytes, so a missing key or any other length fails the
        // run.
        if (!v || v->size() != 200) return Error("get: bad value");
        bytes += v->size();
      }
      return Ok();
    });
    if (!s) return Fail("bench: " + s.error().text());
  }
  report("get_random_1M", kGetTx * kGetsPerTx, Clock::now() - t0);

  t0 = Clock::now();
  for (int r = 0; r < kScans; ++r) {
    s = db.View([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = series(tx);
      if (!b) return Error("bucket not found");
      int n = 0;
      auto c = b->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        ++n;
        bytes += e->value.size();
      }
      // The updates only overwrite existing keys, so every scan must see exactly kKeys entries.
      if (n != kKeys) return Error("scan: " + std::to_string(n) + " keys");
      return Ok();
    });
    if (!s) return Fail("bench: " + s.error().text());
  }
  report("scan_100k_x10", kScans * kKeys, Clock::now() - t0);

  uint64_t data_size = 0;
  (void)db.View([&](kv::Tx& tx) -> Status {
    // The meta page id multiplied by the page size gives a figure in bytes, which is printed next
    // to the size of the file on disk.
    data_size = tx.meta().pgid * tx.page_size();
    return Ok();
  });
  // The database is closed before the stat so the size reflects what has been written.
  if (Status c = db.Close(); !c) return Fail("bench: close: " + c.error().text());
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::printf("file_size %lld bytes\n", static_cast<long long>(st.st_size));
  std::printf("data_size %llu bytes\n", static_cast<unsigned long long>(data_size));
  if (!keep) ::unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  bool with_seq = false, lenient = false, keep = false;
  kv::Options options;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each flag is accepted only with its own command. A flag given to any other command falls
    // through to the '-' branch and produces the usage message.
    if (a == "-seq" && cmd == "dump") with_seq = true;
    else if (a == "-lenient-meta" && cmd == "check") lenient = true;
    else if (a == "-keep" && cmd == "bench") keep = true;
    else if (a == "-nosync" && cmd == "write") options.no_sync = true;
    else if (a == "-pagesize" && cmd == "write" && i + 1 < args.size()) {
      // If -pagesize is the last argument, the i + 1 check fails and it falls through to the usage
      // branch.
      unsigned long n = std::strtoul(args[++i].c_str(), nullptr, 10);
      // For example, 4096 & 4095 is 0, so 4096 passes, while 3000 fails the power-of-two test.
      // Text that is not a number parses as 0 and fails the range check.
      if (n < 1024 || n > 65536 || (n & (n - 1)) != 0) return Fail("page size must be a power of two in [1024, 65536]");
      options.page_size = static_cast<uint32_t>(n);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  // Each command needs an exact number of positional arguments. Any other count prints the usage
  // message.
  if (cmd == "dump" && rest.size() == 1) return Dump(with_seq, rest[0]);
  if (cmd == "check" && rest.size() == 1) return Check(lenient, rest[0]);
  if (cmd == "write" && rest.size() == 2) return Write(options, rest[0], rest[1]);
  if (cmd == "bench" && rest.size() == 1) return Bench(keep, rest[0]);
  return Usage();
}
