#pragma once
// Shared pieces of the store tests: running the reference tool, temp dirs, and a random
// script generator with an in-memory model of what the script leaves behind.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvtest {

struct Run {
  int rc = -1;
  std::string out, err;
};

// Runs argv, capturing stdout and stderr.
Run RunCmd(const std::vector<std::string>& argv);

// The reference tool, built once into the test binary's folder (returns "" and fails the
// current test when the build fails).
std::string Dbref();

// A fresh empty directory for the current test.
std::string TempDir();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Our dump of a file ("" plus a test failure when it cannot be read).
std::string OurDump(const std::string& path, bool with_seq = false);
// The dump without its first line (the page size and txid).
std::string Body(const std::string& dump);

// The logical content of a database: nested buckets, keys and bucket sequences.
struct Bucket {
  std::map<std::string, std::string> keys;
  std::map<std::string, Bucket> kids;
  uint64_t seq = 0;
};
// Dump lines (without the header) of the model.
std::string ModelDump(const Bucket& root, bool with_seq = false);
// Parses a dump (as printed with sequences or without) back into a model.
Bucket ParseDump(const std::string& dump);

// Generates transactions of script operations that are always valid against the model.
class Gen {
 public:
  explicit Gen(uint64_t seed, uint32_t page_size = 4096) : rng_(seed), ps_(page_size) {}
  Gen(uint64_t seed, Bucket start, uint32_t page_size = 4096)
      : rng_(seed), ps_(page_size), committed_(start) {}

  // One transaction of about n operations, ending in "tx" (commit) or, with the given odds,
  // in "rollback". The committed model follows.
  std::string Tx(size_t n, double rollback_odds = 0.0);
  // Deletes about 60 % of the keys of the bucket with the most keys, in one transaction.
  std::string BulkDelete();
  const Bucket& model() const { return committed_; }

 private:
  std::string Op(Bucket& root);
  std::string Key();
  std::string Value();
  std::vector<std::vector<std::string>> Paths(const Bucket& root);
  uint64_t Pick(uint64_t n) { return n ? rng_() % n : 0; }

  std::mt19937_64 rng_;
  uint32_t ps_;
  Bucket committed_;
  uint64_t counter_ = 0;
};

std::string HexOf(const std::string& s);
std::string PathHex(const std::vector<std::string>& path);

}  // namespace kvtest
