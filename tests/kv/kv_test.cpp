// The store's own behaviour: file layout at creation and commit, operation errors, ordering,
// cursors, snapshots, page reuse, locking, damaged files.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kv/db.h"
#include "kv/kv_helpers.h"
#include "kv/tools.h"

namespace fs = std::filesystem;
using namespace ferncask;
using namespace kvtest;

namespace {

// Renders an optional value as text, using "<absent>" for a missing one so that a present empty
// value ("") and an absent key compare differently.
std::string Str(std::optional<kv::Bytes> b) { return b ? std::string(kv::AsText(*b)) : "<absent>"; }

// Opens with no_sync unless other options are given; on failure it records a non-fatal expectation
// carrying the error text and returns nullptr instead of stopping the test.
std::unique_ptr<kv::Db> OpenOk(const std::string& path, kv::Options o = {.no_sync = true}) {
  auto db = kv::Db::Open(path, o);
  EXPECT_TRUE(db) << db.error().text();
  return db ? std::move(*db) : nullptr;
}

// Parses meta page i, found at byte offset i * ps of the whole file read into memory; ParseMeta
// returning nullptr counts as success, and a parse failure only flags the test and returns a
// default Meta.
kv::Meta ReadMeta(const std::string& path, int i, uint32_t ps = 4096) {
  std::string bytes = ReadFile(path);
  kv::Meta m;
  EXPECT_EQ(kv::ParseMeta(reinterpret_cast<const uint8_t*>(bytes.data()) + i * ps, &m), nullptr);
  return m;
}

// Overwrites bytes in place at the offset; opening for both reading and writing keeps the file's
// length and the rest of its content.
void Patch(const std::string& path, size_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A new file is four 4096-byte pages with mode 0600: meta 0 carries txid 0, and meta 1 carries
// txid 1 with freelist page 2, root page 3 and next page id 4.
TEST(KvFile, NewFileLayoutAndAlternatingMetaPages) {
  std::string path = TempDir() + "/db";
  auto db = OpenOk(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kv::Meta m0 = ReadMeta(path, 0), m1 = ReadMeta(path, 1);
  EXPECT_EQ(m0.txid, 0u);
  EXPECT_EQ(m1.txid, 1u);
  EXPECT_EQ(m1.root, 3u);
  EXPECT_EQ(m1.freelist, 2u);
  EXPECT_EQ(m1.pgid, 4u);

  // Commits alternate between the meta pages by txid parity: txid 2 lands in page 0 and txid 3 in
  // page 1, so the other page always keeps the previous commit's meta.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.CreateBucketIfNotExists("a").ok() ? Ok() : Error("x"); }));
  EXPECT_EQ(ReadMeta(path, 0).txid, 2u);
  EXPECT_EQ(ReadMeta(path, 1).txid, 1u);
  ASSERT_TRUE(db->Update([](kv::Tx&) { return Ok(); }));  // an empty commit still counts
  EXPECT_EQ(ReadMeta(path, 0).txid, 2u);
  EXPECT_EQ(ReadMeta(path, 1).txid, 3u);
  ASSERT_TRUE(fs::file_size(path) >= 32 * 1024);  // grown in a power-of-two step
}

TEST(KvFile, ErrorsOfOperations) {
  auto db = OpenOk(TempDir() + "/db");
  // 32768 bytes is accepted as a key and 32769 is rejected, which pins the key size limit at
  // exactly 32768.
  std::string max_key(32768, 'k'), long_key(32769, 'k');
  ASSERT_TRUE(db->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = *tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b->CreateBucketIfNotExists("nested"));
    EXPECT_TRUE(b->Put("plain", "v"));
    EXPECT_TRUE(b->Put(max_key, "v"));
    struct Case {
      const char* what;
      Status got;
      const char* want;
    };
    // All these calls run in declaration order while the array is initialised, before any check;
    // the two CreateBucketIfNotExists entries are folded into a Status that carries the wanted
    // text, so they prove only the failure, and their real texts are checked below.
    Case cases[] = {
        {"put empty key", b->Put("", "v"), "key required"},
        {"put long key", b->Put(long_key, "v"), "key too large"},
        {"put over a bucket", b->Put("nested", "v"), "incompatible value"},
        {"delete a bucket as a key", b->Delete("nested"), "incompatible value"},
        {"create bucket over a value", b->CreateBucketIfNotExists("plain").ok() ? Ok() : Error("incompatible value"), "incompatible value"},
        {"create bucket, empty name", tx.CreateBucketIfNotExists("").ok() ? Ok() : Error("bucket name required"), "bucket name required"},
        {"delete missing bucket", b->DeleteBucket("missing"), "bucket not found"},
    };
    for (auto& c : cases) {
      EXPECT_FALSE(c.got) << c.what;
      if (!c.got) {
        EXPECT_EQ(c.got.error().text(), c.want) << c.what;
      }
    }
    EXPECT_EQ(b->CreateBucketIfNotExists("plain").error().text(), "incompatible value");
    EXPECT_EQ(tx.CreateBucketIfNotExists("").error().text(), "bucket name required");
    EXPECT_TRUE(b->Delete("missing"));  // deleting a missing key is fine
    // Get on a name that holds a nested bucket reports absent rather than returning the bucket.
    EXPECT_EQ(Str(b->Get("nested")), "<absent>");
    return Ok();
  }));
  // tx.Bucket returns nullptr for a missing name, so this view relies on bucket b from the
  // committed update above.
  ASSERT_TRUE(db->View([](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Put("k", "v").error().text(), "transaction not writable");
    EXPECT_EQ(b->Delete("plain").error().text(), "transaction not writable");
    EXPECT_EQ(tx.CreateBucketIfNotExists("x").error().text(), "transaction not writable");
    EXPECT_EQ(tx.DeleteBucket("b").error().text(), "transaction not writable");
    EXPECT_EQ(tx.Bucket("missing"), nullptr);
    return Ok();
  }));
}

// An update whose callback returns an error returns that same error and leaves the file byte for
// byte unchanged, even after a put, a bucket creation and a bucket deletion.
TEST(KvFile, FailedUpdateWritesNothing) {
  std::string path = TempDir() + "/db";
  auto db = OpenOk(path);
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return (*tx.CreateBucketIfNotExists("b"))->Put("k", "old"); }));
  std::string before = ReadFile(path);
  Status s = db->Update([](kv::Tx& tx) -> Status {
    EXPECT_TRUE(tx.Bucket("b")->Put("k", "new"));
    EXPECT_TRUE(tx.CreateBucketIfNotExists("c"));
    EXPECT_TRUE(tx.DeleteBucket("b"));
    return Error("changed my mind");
  });
  EXPECT_EQ(s.error().text(), "changed my mind");
  EXPECT_EQ(ReadFile(path), before);
  db.reset();
  // The database is closed before the dump is taken; its hex lines must still show only bucket b
  // with key k set to old.
  EXPECT_EQ(Body(OurDump(path)), "B 62\nK 62/6b 6f6c64\n");
}

TEST(KvFile, OrderingGetAndWalks) {
  auto db = OpenOk(TempDir() + "/db");
  ASSERT_TRUE(db->Update([](kv::Tx& tx) -> Status {
    kv::Bucket* b = *tx.CreateBucketIfNotExists("b");
    // Keys order bytewise as unsigned bytes: the NUL byte sorts first and 0xff last, and the
    // nested bucket aa falls between a and ab.
    for (std::string k : {std::string("\xff"), std::string("ab"), std::string("a"), std::string("\x00", 1), std::string("b")}) {
      EXPECT_TRUE(b->Put(k, k == "a" ? "" : "v"));
    }
    EXPECT_TRUE(b->CreateBucketIfNotExists("aa"));
    EXPECT_TRUE(tx.CreateBucketIfNotExists("c"));
    return Ok();
  }));
  ASSERT_TRUE(db->View([](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket("b");
    EXPECT_EQ(Str(b->Get("a")), "");  // present and empty differs from absent
    EXPECT_EQ(Str(b->Get("zz")), "<absent>");
    std::vector<std::string> seen;
    EXPECT_TRUE(b->ForEach([&](kv::Bytes k, std::optional<kv::Bytes> v) -> Status {
      // Plain keys print as "key=value"; bucket entries reach ForEach with no value and print as
      // "key/".
      seen.push_back(std::string(kv::AsText(k)) + (v ? "=" + std::string(kv::AsText(*v)) : "/"));
      return Ok();
    }));
    std::vector<std::string> want = {std::string("\x00=v", 3), "a=", "aa/", "ab=v", "b=v", "\xff=v"};
    EXPECT_EQ(seen, want);
    int calls = 0;
    // ForEach stops at the first non-Ok status from the callback and returns it, so calls stays at
    // 2.
    Status stop = b->ForEach([&](kv::Bytes, std::optional<kv::Bytes>) -> Status {
      return ++calls == 2 ? Status(Error("stop here")) : Ok();
    });
    EXPECT_EQ(stop.error().text(), "stop here");
    EXPECT_EQ(calls, 2);
    std::vector<std::string> buckets;
    // ForEachBucket visits only buckets: at the top level that is b and c, and inside b only aa.
    EXPECT_TRUE(tx.ForEachBucket([&](kv::Bytes k, kv::Bucket&) { buckets.emplace_back(kv::AsText(k)); return Ok(); }));
    EXPECT_EQ(buckets, (std::vector<std::string>{"b", "c"}));
    buckets.clear();
    EXPECT_TRUE(b->ForEachBucket([&](kv::Bytes k, kv::Bucket&) { buckets.emplace_back(kv::AsText(k)); return Ok(); }));
    EXPECT_EQ(buckets, (std::vector<std::string>{"aa"}));
    return Ok();
  }));
}

// Cursor moves over a multi-level tree, checked against a std::map, in a read transaction and
// inside an update that has just emptied whole leaves.
TEST(KvFile, CursorMatchesOrderedMap) {
  auto db = OpenOk(TempDir() + "/db");
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(3);
  ASSERT_TRUE(db->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = *tx.CreateBucketIfNotExists("b");
    // 6000 random puts over 100000 possible keys, with values of 0 to 59 bytes; a repeated key
    // overwrites in both the store and the map, so the model holds the final state, and decimal
    // keys sort lexically ("10" before "9").
    for (int i = 0; i < 6000; ++i) {
      std::string k = std::to_string(rng() % 100000), v(rng() % 60, 'x');
      model[k] = v;
      if (Status s = b->Put(k, v); !s) return s;
    }
    return Ok();
  }));
  // Walks forward and backward, comparing every entry with the model, then seeks 300 keys drawn up
  // to 109999 so that some lie past the last key; Seek must behave like lower_bound, and Next must
  // continue from where Seek landed.
  auto check = [&](kv::Tx& tx) {
    auto c = tx.Bucket("b")->Cursor();
    auto it = model.begin();
    for (auto e = c.First(); e; e = c.Next(), ++it) {
      // An ASSERT here returns only from the lambda, which ends that check early without ending
      // the enclosing transaction.
      ASSERT_NE(it, model.end());
      ASSERT_EQ(kv::AsText(e->key), it->first);
      ASSERT_EQ(kv::AsText(e->value), it->second);
    }
    EXPECT_EQ(it, model.end());
    auto rit = model.rbegin();
    for (auto e = c.Last(); e; e = c.Prev(), ++rit) {
      ASSERT_NE(rit, model.rend());
      ASSERT_EQ(kv::AsText(e->key), rit->first);
    }
    EXPECT_EQ(rit, model.rend());
    for (int i = 0; i < 300; ++i) {
      std::string k = std::to_string(rng() % 110000);
      auto want = model.lower_bound(k);
      auto got = c.Seek(k);
      if (want == model.end()) {
        EXPECT_FALSE(got) << k;
        continue;
      }
      ASSERT_TRUE(got) << k;
      EXPECT_EQ(kv::AsText(got->key), want->first);
      auto next = c.Next();
      if (++want == model.end()) EXPECT_FALSE(next);
      else EXPECT_EQ(kv::AsText(next->key), want->first);
    }
  };
  ASSERT_TRUE(db->View([&](kv::Tx& tx) { check(tx); return Ok(); }));
  ASSERT_TRUE(db->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket("b");
    // Empty a stretch of leaves in the middle and both ends, then walk in the same transaction.
    std::vector<std::string> gone;
    // Keys are collected first and deleted afterwards, so the model is not modified while it is
    // being iterated.
    for (auto& [k, v] : model) {
      // String comparisons on decimal keys: below "2" takes every key starting with 0 or 1, the
      // middle range takes every key starting with 4 except "4" itself plus every key starting
      // with 5, and above "95" takes keys such as 950 and everything starting with 96 to 99.
      if (k < "2" || (k > "4" && k < "6") || k > "95") gone.push_back(k);
    }
    for (auto& k : gone) {
      if (Status s = b->Delete(k); !s) return s;
      model.erase(k);
    }
    check(tx);
    return Ok();
  }));
  ASSERT_TRUE(db->View([&](kv::Tx& tx) { check(tx); return Ok(); }));
  ASSERT_TRUE(db->View([&](kv::Tx& tx) -> Status {
    auto c = (*tx.Bucket("b")).Cursor();
    // "999999" sorts after every stored key (the largest possible is "99999"), so Seek finds
    // nothing.
    EXPECT_FALSE(c.Seek("999999"));
    return Ok();
  }));
}

// A reader keeps its snapshot while the writer commits over it; the pages it uses are not
// reused until it ends, and then they are (the file stops growing).
TEST(KvFile, ReadersKeepTheirSnapshotAndPagesAreReusedAfter) {
  std::string path = TempDir() + "/db";
  auto db = OpenOk(path);
  auto fill = [&](char c) {
    return db->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = *tx.CreateBucketIfNotExists("b");
      for (int i = 0; i < 2000; ++i) {
        if (Status s = b->Put("key" + std::to_string(i), std::string(100, c)); !s) return s;
      }
      return Ok();
    });
  };
  ASSERT_TRUE(fill('a'));
  // reader_open makes the writer wait until the reader's transaction has started; writer_done
  // keeps that transaction open through all four rewrites.
  std::atomic<bool> reader_open{false}, writer_done{false};
  std::thread reader([&] {
    ASSERT_TRUE(db->View([&](kv::Tx& tx) -> Status {
      reader_open = true;
      while (!writer_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int n = 0;
      EXPECT_TRUE(tx.Bucket("b")->ForEach([&](kv::Bytes, std::optional<kv::Bytes> v) -> Status {
        // Every value is still the 'a' fill that was committed before the reader began.
        EXPECT_EQ(kv::AsText(*v), std::string(100, 'a'));
        ++n;
        return Ok();
      }));
      EXPECT_EQ(n, 2000);
      return Ok();
    }));
  });
  while (!reader_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (char c : {'b', 'c', 'd', 'e'}) ASSERT_TRUE(fill(c));
  writer_done = true;
  reader.join();
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
    EXPECT_EQ(Str(tx.Bucket("b")->Get("key7")), std::string(100, 'e'));
    return Ok();
  }));

  uint64_t hwm = 0;
  // Reads pgid from a fresh view's meta: the page id past the highest allocated page, as the 4 of
  // a new four-page file shows.
  auto high_water = [&] {
    (void)db->View([&](kv::Tx& tx) { hwm = tx.meta().pgid; return Ok(); });
    return hwm;
  };
  // Two more fills with no reader open come before the mark is taken, so the pages freed by the
  // earlier rewrites are already available for reuse.
  for (char c : {'f', 'g'}) ASSERT_TRUE(fill(c));
  uint64_t settled = high_water();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fill(static_cast<char>('h' + i)));
  EXPECT_EQ(high_water(), settled);  // every rewrite fits into freed pages
  db.reset();
  // The closed file must pass CheckFile with no reported problem.
  EXPECT_TRUE(kv::CheckFile(path).ok());
}

TEST(KvFile, ConcurrentReadersNeverSeeHalfAnUpdate) {
  auto db = OpenOk(TempDir() + "/db");
  ASSERT_TRUE(db->Update([](kv::Tx& tx) -> Status {
    kv::Bucket* b = *tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b->Put("x", "0"));
    return b->Put("y", "0");
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  // Three readers loop, each requiring x and y to be equal; every update gives both the same
  // value, padded with 0 to 1960 dots (i % 50 * 40), so the page layout keeps changing.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        ASSERT_TRUE(db->View([&](kv::Tx& tx) -> Status {
          kv::Bucket* b = tx.Bucket("b");
          EXPECT_EQ(Str(b->Get("x")), Str(b->Get("y")));
          return Ok();
        }));
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.Bucket("b");
      std::string v = std::to_string(i) + std::string(i % 50 * 40, '.');
      EXPECT_TRUE(b->Put("x", v));
      return b->Put("y", v);
    }));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // At least one read has to have completed, or the equality check would never have run.
  EXPECT_GT(reads.load(), 0);
}

TEST(KvFile, SecondWriterTimesOutAfterThreeSeconds) {
  std::string path = TempDir() + "/db";
  auto db = OpenOk(path);
  auto t0 = std::chrono::steady_clock::now();
  // A second Open of a file that is already open waits and then fails with "timeout"; the 2900 to
  // 4500 ms bounds leave room for scheduling delay around three seconds.
  auto second = kv::Db::Open(path);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  db.reset();
  EXPECT_TRUE(kv::Db::Open(path));  // free again once closed
}

TEST(KvFile, MetaPageDamage) {
  std::string dir = TempDir();
  // Page 0 destroyed: the file opens through meta page 1 and takes its page size from there.
  for (const char* name : {"small-s1", "small-p16k-s5"}) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    fs::copy_file(std::string(FERNCASK_TESTDATA) + "/kv/" + name + ".db", path);
    // Gives the owner read and write on the copy before it is patched and then written through.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    std::string dump = OurDump(path);
    // The same 4096 zero bytes are written at the start of both files, whatever their page size.
    Patch(path, 0, std::string(4096, '\0'));
    EXPECT_EQ(Body(OurDump(path)), Body(dump));
    auto db = OpenOk(path);
    ASSERT_TRUE(db->Update([](kv::Tx& tx) { return (*tx.CreateBucketIfNotExists("new"))->Put("k", "v"); }));
    db.reset();
    // The new bucket and key, written after the damage, must appear in the hex dump.
    EXPECT_NE(OurDump(path).find("K 6e6577/6b 76"), std::string::npos);
  }
  // Which meta test fails decides the error when both fail; meta page 0's error is reported.
  struct Case {
    size_t offset0;
    std::string bytes0;
    const char* want;
  };
  // Each case damages meta page 0 at the given offset, and meta page 1's checksum is always broken
  // as well, so Open must fail with the text that belongs to page 0's failure.
  for (const Case& c : {Case{16, "\x01\x02\x03\x04", "invalid database"}, Case{20, "\x03", "version mismatch"},
                        Case{40, "\x09", "checksum error"}}) {
    std::string path = dir + "/both";
    fs::remove(path);
    { OpenOk(path); }
    Patch(path, c.offset0, c.bytes0);
    // The 4096 + 72 offset matches the default 4096-byte page size that OpenOk creates.
    Patch(path, 4096 + 72, "\x01");  // meta page 1: wrong checksum
    auto db = kv::Db::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.want);
  }
  std::string tiny = dir + "/tiny";
  WriteFile(tiny, "not a database");
  EXPECT_EQ(kv::Db::Open(tiny).error().text(), "invalid database");
}

// Nested buckets live inline in their parent's leaf while they are small and have no buckets
// of their own; large values take consecutive pages with overflow set.
TEST(KvFile, InlineBucketsAndOverflowPages) {
  std::string path = TempDir() + "/db";
  auto db = OpenOk(path);
  // Reads the nested bucket's state in a fresh view, so it reflects what the preceding update
  // committed.
  auto is_inline = [&](const char* name) {
    bool result = false;
    EXPECT_TRUE(db->View([&](kv::Tx& tx) { result = tx.Bucket("top")->Nested(name)->Inline(); return Ok(); }));
    return result;
  };
  auto update = [&](std::function<Status(kv::Bucket*)> fn) {
    // Every update goes through CreateBucketIfNotExists("top"), so the first call creates top and
    // later calls reuse it.
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) -> Status { return fn(*tx.CreateBucketIfNotExists("top")); }));
  };
  update([](kv::Bucket* t) { return (*t->CreateBucketIfNotExists("a"))->Put("k1", std::string(100, 'v')); });
  EXPECT_TRUE(is_inline("a"));
  // A 1000-byte value takes a out of inline form, and deleting that value brings it back; a
  // sub-bucket then keeps it out of inline form even though it is small again.
  update([](kv::Bucket* t) { return t->Nested("a")->Put("k2", std::string(1000, 'v')); });
  EXPECT_FALSE(is_inline("a"));
  update([](kv::Bucket* t) { return t->Nested("a")->Delete("k2"); });
  EXPECT_TRUE(is_inline("a"));
  update([](kv::Bucket* t) -> Status { return t->Nested("a")->CreateBucketIfNotExists("sub").ok() ? Ok() : Status(Error("x")); });
  EXPECT_FALSE(is_inline("a"));

  // A 10000-byte value does not fit one 4096-byte page, and the reference tool's page listing must
  // show its leaf with two overflow pages.
  update([](kv::Bucket* t) { return (*t->CreateBucketIfNotExists("big"))->Put("v", std::string(10000, 'z')); });
  ASSERT_TRUE(db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* big = tx.Bucket("top")->Nested("big");
    EXPECT_FALSE(big->Inline());
    EXPECT_EQ(Str(big->Get("v")), std::string(10000, 'z'));
    return Ok();
  }));
  db.reset();
  kvtest::Run pages = RunCmd({Dbref(), "pages", path});
  EXPECT_NE(pages.out.find("leaf count=1 overflow=2"), std::string::npos) << pages.out;
  EXPECT_TRUE(kv::CheckFile(path).ok());
}

// More than 65534 free pages: the freelist page uses its long count form, and reads back.
TEST(KvFile, HugeFreelist) {
  std::string path = TempDir() + "/db";
  {
    // With 1024-byte pages the 70,000,000-byte value spans about 68,360 pages, and deleting it
    // frees them all, which is more than the 65534 that the short count can hold.
    auto db = OpenOk(path, {.page_size = 1024, .no_sync = true});
    ASSERT_TRUE(db->Update([](kv::Tx& tx) { return (*tx.CreateBucketIfNotExists("b"))->Put("v", std::string(70'000'000, 'x')); }));
    ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.Bucket("b")->Delete("v"); }));
  }
  // The reference tool must accept the freelist as written in its long count form.
  kvtest::Run check = RunCmd({Dbref(), "check", path});
  EXPECT_EQ(check.rc, 0) << check.out;
  auto db = OpenOk(path);
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.Bucket("b")->Put("w", std::string(5000, 'y')); }));
  uint64_t hwm = 0;
  ASSERT_TRUE(db->View([&](kv::Tx& tx) { hwm = tx.meta().pgid; return Ok(); }));
  // The bounds keep pgid near the roughly 68,360 pages the deleted value used, so the 5000-byte
  // put was placed without extending the file much past that run.
  EXPECT_LT(hwm, 70000u);
  EXPECT_GT(hwm, 68000u);
  db.reset();
  EXPECT_EQ(RunCmd({Dbref(), "check", path}).rc, 0);
  fs::remove(path);
}

// Some writers of this format leak pages when they delete buckets (the reference tool's
// delbraw does it on purpose); such files open and take writes.
TEST(KvFile, LeakedPagesAreTolerated) {
  std::string dir = TempDir();
  // The script commits nested buckets under one top-level bucket, then removes that bucket with
  // delbraw and creates another, which is the bucket "e" used below; only that bucket survives, as
  // the dump check shows.
  WriteFile(dir + "/script", "mkb 61/62 61/63 61/64\nput 61/62 01 @3000\nput 61/63 01 @3000\nput 61/64 01 @3000\ntx\nput 61 ff 00\ndelbraw 61\nmkb 65\n");
  ASSERT_EQ(RunCmd({Dbref(), "write", dir + "/db", dir + "/script"}).rc, 0);
  EXPECT_NE(RunCmd({Dbref(), "check", dir + "/db"}).rc, 0);  // the leak is reported
  auto db = OpenOk(dir + "/db");
  // A 9000-byte value forces new pages to be allocated in a file that contains leaked pages.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.Bucket("e")->Put("k", std::string(9000, 'q')); }));
  db.reset();
  EXPECT_EQ(Body(OurDump(dir + "/db")), "B 65\nK 65/6b " + HexOf(std::string(9000, 'q')) + "\n");
  kv::CheckReport r = kv::CheckFile(dir + "/db");
  ASSERT_FALSE(r.ok());
  // The leak is still reported after this write, and the first error names it.
  EXPECT_NE(r.errors[0].find("leaked"), std::string::npos) << r.errors[0];
}

// Random byte damage anywhere past the meta pages must give errors, never a crash or a hang.
TEST(KvFile, DamagedPagesGiveErrorsNotCrashes) {
  std::string dir = TempDir();
  std::string source = ReadFile(std::string(FERNCASK_TESTDATA) + "/kv/mid-s4.db");
  std::mt19937_64 rng(11);
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    std::string bytes = source;
    // Damage lands only in pages 2 to 359 of the 4096-byte pages, so both meta pages stay intact;
    // this relies on the test file being at least 360 pages long.
    size_t pages = 360;
    // The bound is redrawn at each loop test, giving between one and eight damaged bytes per
    // round.
    for (int i = 0; i < 1 + static_cast<int>(rng() % 8); ++i) {
      size_t page = 2 + rng() % (pages - 2);
      // One in three bytes lands in the first 64 bytes of a page, and one in three is set to 0xff
      // rather than a random value.
      size_t off = page * 4096 + (rng() % 3 == 0 ? rng() % 64 : rng() % 4096);
      bytes[off] = static_cast<char>(rng() % 3 == 0 ? 0xff : rng());
    }
    std::string path = dir + "/db";
    WriteFile(path, bytes);
    kv::CheckReport r = kv::CheckFile(path);
    auto db = kv::Db::Open(path, {.no_sync = true});
    if (!db) {
      ++failures;
      continue;
    }
    std::string out;
    // The read dumps every bucket; the write puts into each top-level bucket, deletes its first
    // plain key, and deletes buckets whose name length is a multiple of 5.
    Status read = (*db)->View([&](kv::Tx& tx) { return kv::Dump(tx, &out); });
    Status write = (*db)->Update([&](kv::Tx& tx) -> Status {
      return tx.ForEachBucket([&](kv::Bytes name, kv::Bucket& b) -> Status {
        if (Status s = b.Put("new", std::string(rng() % 6000, 'n')); !s) return s;
        auto c = b.Cursor();
        // Entries with bucket set are nested buckets, which Delete rejects, so only plain keys are
        // deleted.
        if (auto e = c.First(); e && !e->bucket) (void)b.Delete(e->key);
        if (name.size() % 5 == 0) return tx.DeleteBucket(name);
        return Ok();
      });
    });
    // A round counts as a failure if the check, the read or the write reports any error; a failed
    // Open is counted above.
    if (!read || !write || !r.ok()) ++failures;
    // What was committed on a damaged file must still open.
    (*db).reset();
    if (write) {
      EXPECT_TRUE(kv::Db::Open(path)) << round;
    }
  }
  // More than 50 of the 150 rounds must report damage, which shows the random bytes reach data
  // that the store actually checks.
  EXPECT_GT(failures, 50);
}

}  // namespace
