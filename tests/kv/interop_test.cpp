// Interoperability with the reference tool (tools/dbref, built on an independent implementation
// of the same file format): its files read identically here, and files written here pass its
// check and read identically there.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kv/db.h"
#include "kv/kv_helpers.h"
#include "kv/tools.h"

namespace fs = std::filesystem;
using namespace ferncask;
using namespace kvtest;

namespace {

const std::string kFixtures = std::string(FERNCASK_TESTDATA) + "/kv";
const char* const kFixtureNames[] = {"empty", "small-s1", "small-s2", "mid-s4", "small-p16k-s5", "small-nofls-s6"};

// The reference check passes and both tools print the same dump (sequences included).
void ExpectAgreed(const std::string& db, const std::string& expected_body = "", bool check_body = false) {
  std::string dbref = Dbref();
  ASSERT_FALSE(dbref.empty());
  kvtest::Run check = RunCmd({dbref, "check", db});
  EXPECT_EQ(check.rc, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
  kvtest::Run theirs = RunCmd({dbref, "dump", "-seq", db});
  ASSERT_EQ(theirs.rc, 0) << theirs.err;
  EXPECT_EQ(OurDump(db, true), theirs.out);
  if (check_body) {
    EXPECT_EQ(Body(theirs.out), expected_body);
  }
  kv::CheckReport ours = kv::CheckFile(db);
  EXPECT_TRUE(ours.ok()) << (ours.errors.empty() ? "" : ours.errors[0]);
}

// Runs a script through our store, into db.
void OurWrite(const std::string& db, const std::string& script) {
  auto opened = kv::Db::Open(db, {.no_sync = true});
  ASSERT_TRUE(opened) << opened.error().text();
  auto r = kv::RunScript(**opened, script);
  ASSERT_TRUE(r) << r.error().text();
}

TEST(KvInterop, FixturesDumpIdentically) {
  for (const char* name : kFixtureNames) {
    SCOPED_TRACE(name);
    std::string db = kFixtures + "/" + name + ".db";
    EXPECT_EQ(OurDump(db), ReadFile(kFixtures + "/" + name + ".dump"));
    kv::CheckReport r = kv::CheckFile(db);
    EXPECT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors[0]);
    // The summary line is the one the reference check printed into the manifest.
    EXPECT_NE(ReadFile(kFixtures + "/MANIFEST").find(r.summary), std::string::npos) << r.summary;
  }
}

// Random workloads: many commits, rollbacks, overwrites, deletes, large keys and values,
// nesting four deep, buckets moving in and out of their parents' leaves, and a bulk delete that
// merges pages. The same script through both tools gives the same content.
TEST(KvInterop, RandomScriptsAgreeWithReference) {
  struct Case {
    uint64_t seed;
    int txs;
    uint32_t page_size;
  };
  for (Case c : {Case{1, 60, 4096}, Case{2, 150, 4096}, Case{3, 40, 1024}, Case{4, 60, 16384}, Case{5, 300, 4096}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::string dir = TempDir();
    Gen gen(c.seed, c.page_size);
    std::string script;
    for (int i = 0; i < c.txs; ++i) {
      script += gen.Tx(i % 10 == 9 ? 200 : 1 + i % 25, 0.05);
      if (i == c.txs * 4 / 5) script += gen.BulkDelete();
    }
    WriteFile(dir + "/script", script);

    std::string ours = dir + "/ours.db", theirs = dir + "/theirs.db";
    {
      auto opened = kv::Db::Open(ours, {.page_size = c.page_size, .no_sync = true});
      ASSERT_TRUE(opened) << opened.error().text();
      auto r = kv::RunScript(**opened, script);
      ASSERT_TRUE(r) << r.error().text();
    }
    kvtest::Run w = RunCmd({Dbref(), "write", "-nosync", "-pagesize", std::to_string(c.page_size), theirs, dir + "/script"});
    ASSERT_EQ(w.rc, 0) << w.err;

    std::string expected = ModelDump(gen.model(), true);
    ExpectAgreed(ours, expected, true);
    EXPECT_EQ(OurDump(theirs, true), RunCmd({Dbref(), "dump", "-seq", theirs}).out);
    EXPECT_EQ(Body(OurDump(ours, true)), expected);
    if (!HasFailure()) fs::remove_all(dir);
  }
}

// Our store continues a file the reference wrote (right txid, its freelist, its pending pages),
// including one without a freelist page, and the result still passes the reference check.
TEST(KvInterop, FixturesModifiedByUsPassReferenceCheck) {
  for (const char* name : kFixtureNames) {
    SCOPED_TRACE(name);
    std::string dir = TempDir();
    std::string db = dir + "/db";
    fs::copy_file(kFixtures + "/" + std::string(name) + ".db", db);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
    Bucket start = ParseDump(RunCmd({Dbref(), "dump", "-seq", db}).out);
    Gen gen(42, start, name == std::string("small-p16k-s5") ? 16384 : 4096);
    std::string script;
    for (int i = 0; i < 30; ++i) script += gen.Tx(1 + i % 12);
    script += gen.BulkDelete();
    OurWrite(db, script);
    ExpectAgreed(db, ModelDump(gen.model(), true), true);
    if (!HasFailure()) fs::remove_all(dir);
  }
}

// The deterministic cases the format cares about, through both tools.
TEST(KvInterop, EdgeScriptsAgreeWithReference) {
  const char* scripts[] = {
      // inline bucket that grows past a quarter page, then shrinks back inline
      "mkb 61\nput 61 01 @100\ntx\nput 61 02 @1000\ntx\ndel 61 02\n",
      // an inline bucket that receives a nested bucket moves to its own pages
      "mkb 61\nput 61 01 @10\ntx\nmkb 61/62\nput 61/62 02 @10\n",
      // values and keys larger than a page, overwritten and deleted
      "mkb 61\nput 61 01 @20000\nput 61 02 @5000\ntx\nput 61 01 @10\ndel 61 02\ntx\nput 61 03 @9000\n",
      // deep nesting, deleted from the middle
      "mkb 01/02/03/04/05/06/07/08\nput 01/02/03/04/05/06/07/08 0a 0b\ntx\ndelb 01/02/03\ntx\nmkb 01/02/03\n",
      // empty transactions and rollbacks
      "tx\ntx\ntx\nmkb 61\nrollback\nmkb 62\nseq 62 18446744073709551615\n",
      // a bucket deleted after its root was changed in the same transaction
      "mkb 61/62 61/63 61/64\nput 61/62 01 @3000\nput 61/63 01 @3000\ntx\nput 61 ff 00\ndelb 61\n",
  };
  int i = 0;
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    std::string dir = TempDir();
    WriteFile(dir + "/script", script);
    OurWrite(dir + "/ours.db", script);
    kvtest::Run w = RunCmd({Dbref(), "write", "-nosync", dir + "/theirs.db", dir + "/script"});
    ASSERT_EQ(w.rc, 0) << w.err;
    ExpectAgreed(dir + "/ours.db");
    EXPECT_EQ(OurDump(dir + "/ours.db", true), RunCmd({Dbref(), "dump", "-seq", dir + "/theirs.db"}).out) << i;
    if (!HasFailure()) fs::remove_all(dir);
    ++i;
  }
}

// A bulk load of ascending keys as the node writes time series: many pages, three levels.
TEST(KvInterop, LargeAscendingLoad) {
  std::string dir = TempDir();
  std::string db = dir + "/db";
  {
    auto opened = kv::Db::Open(db, {.no_sync = true});
    ASSERT_TRUE(opened);
    for (int t = 0; t < 3; ++t) {
      ASSERT_TRUE((*opened)->Update([&](kv::Tx& tx) -> Status {
        auto b = tx.CreateBucketIfNotExists("series");
        if (!b) return b.error();
        for (int i = t * 20000; i < (t + 1) * 20000; ++i) {
          char key[9] = {1};
          for (int j = 0; j < 8; ++j) key[1 + j] = static_cast<char>(static_cast<uint64_t>(i) >> (56 - 8 * j));
          std::string v(50 + i % 150, static_cast<char>(i));
          if (Status s = (*b)->Put(std::string_view(key, 9), v); !s) return s;
        }
        return Ok();
      }));
    }
  }
  ExpectAgreed(db);
  kvtest::Run check = RunCmd({Dbref(), "check", db});
  EXPECT_NE(check.out.find("keys 60000"), std::string::npos) << check.out;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
