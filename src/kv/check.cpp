/*
 * Checks a store file in three stages. First it reads both meta pages raw and validates their
 * headers, txid parity and bounds. Next, Walker walks every page reachable from the active meta's
 * freelist and root tree, recording each page's use once so that overlaps, cycles, bad layouts and
 * leaked pages show up. Only when that walk found no errors are all buckets and keys read through
 * the store's own cursors, and the counts are compared with the walk's. Findings go to the
 * report's errors, warnings and notes, and any error clears the summary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kv/tools.h"

namespace ferncask::kv {
namespace {

// Keys in messages are shown as hex of at most 16 bytes; a 20-byte key prints its first 16 bytes
// followed by three dots.
std::string Short(Bytes b) {
  if (b.size() > 16) return Hex(b.first(16)) + "...";
  return Hex(b);
}

// Page uses recorded in Walker's state vector; kUnknown is 0 and marks a page that nothing has
// claimed yet.
enum State : uint8_t { kUnknown, kMetaState, kFreelistState, kFreeState, kTreeState };
const char* StateName(uint8_t s) {
  switch (s) {
    case kMetaState: return "meta";
    case kFreelistState: return "freelist";
    case kFreeState: return "free";
    case kTreeState: return "tree";
  }
  return "unknown";
}

// An independent walk over the raw pages of the active state. Every page may be claimed once;
// that bounds the work and catches cycles.
class Walker {
 public:
  // ps is the page size, pgid the page count from the meta, and limit the number of pages readable
  // in the mapping; state_ gets one kUnknown entry per page below pgid.
  Walker(const uint8_t* base, uint32_t ps, uint64_t pgid, uint64_t limit, CheckReport* r)
      : base_(base), ps_(ps), pgid_(pgid), limit_(limit), r_(r), state_(pgid, kUnknown) {}

  // Counts of buckets, plain keys and bucket nesting depth, filled by the walk and later compared
  // with the cursor read.
  uint64_t buckets = 0, keys = 0;
  int depth = 0;

  // Marks span pages starting at id as used for what; a page that is already claimed is reported
  // and keeps its first use, while the rest of the range is still claimed.
  void Claim(uint64_t id, uint64_t span, uint8_t what, const std::string& where) {
    for (uint64_t i = id; i < id + span; ++i) {
      if (state_[i] != kUnknown) {
        Err(where + ": page " + std::to_string(i) + " is already used as " + StateName(state_[i]));
        continue;
      }
      state_[i] = what;
    }
  }

  // Pages 0 and 1 hold the two metas, so any later claim of them is reported as an overlap.
  void Metas() { state_[0] = state_[1] = kMetaState; }

  void Freelist(uint64_t id) {
    const uint8_t* p;
    uint64_t span;
    if (!Page(id, "freelist", &p, &span)) return;
    if (Load16(p + 8) != kFreelistPage) return Err("freelist: page " + std::to_string(id) + " has flags " + std::to_string(Load16(p + 8)));
    Claim(id, span, kFreelistState, "freelist");
    uint64_t count = Load16(p + 10), off = kPageHeaderSize;
    // A 16-bit count of 0xFFFF means the real count is stored as a 64-bit value at the start of
    // the data, which moves the ids 8 bytes further.
    if (count == 0xFFFF) {
      count = Load64(p + off);
      off += 8;
    }
    // With page size 4096, span 1 and the short count form, at most (4096 - kPageHeaderSize) / 8
    // ids fit; a larger count stops the freelist check.
    if (count > (span * ps_ - off) / 8) return Err("freelist: count " + std::to_string(count) + " does not fit its pages");
    uint64_t prev = 0;
    bool sorted = true;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t f = Load64(p + off + 8 * i);
      // Ids 0 and 1 are the metas, and ids at or beyond pgid do not exist, so both are reported
      // and skipped.
      if (f < 2 || f >= pgid_) {
        Err("freelist: free page id " + std::to_string(f) + " out of bounds [2, " + std::to_string(pgid_) + ")");
        continue;
      }
      // Disorder is only a warning and does not stop the claims; a duplicate id also shows up as a
      // double claim of that page.
      if (i > 0 && f <= prev) sorted = false;
      prev = f;
      Claim(f, 1, kFreeState, "freelist");
    }
    if (!sorted) r_->warnings.push_back("freelist: page ids are not in strictly ascending order");
  }

  // Walks one page tree from its root; leaf_level is shared by every node of this tree so that
  // leaves at different depths are noticed.
  void Tree(uint64_t root, const std::string& where, int bucket_depth) {
    int leaf_level = -1;
    Node(root, where, 0, {}, {}, false, &leaf_level, bucket_depth, true);
  }

  // Every page from 2 up to pgid that no walk claimed is reported as leaked, and only when a
  // freelist exists; without one, no page is reported.
  void Leaked(bool freelist_present) {
    for (uint64_t i = 2; i < pgid_; ++i) {
      if (state_[i] == kUnknown && freelist_present) {
        Err("page " + std::to_string(i) + ": neither reachable nor in the freelist (leaked)");
      }
    }
  }

 private:
  // Errors are capped at 1000 entries, and further errors are dropped.
  void Err(const std::string& e) { if (r_->errors.size() < 1000) r_->errors.push_back(e); }

  // Validates a page reference and returns its address and its span of overflow + 1 pages. An id
  // below 2 or at limit_ and beyond is rejected, as is a header id that differs from the requested
  // one or an overflow that reaches past limit_.
  bool Page(uint64_t id, const std::string& where, const uint8_t** p, uint64_t* span) {
    if (id < 2 || id >= limit_) {
      Err(where + ": page id " + std::to_string(id) + " out of bounds");
      return false;
    }
    *p = base_ + id * ps_;
    uint64_t overflow = Load32(*p + 12);
    if (Load64(*p) != id) {
      Err(where + ": page " + std::to_string(id) + ": header id is " + std::to_string(Load64(*p)));
      return false;
    }
    // The test is written as overflow >= limit_ - id, and id < limit_ is already known here. For
    // limit_ 10 and id 8, overflow 1 is allowed (pages 8 and 9) and overflow 2 is not.
    if (overflow >= limit_ - id) {
      Err(where + ": page " + std::to_string(id) + ": overflow " + std::to_string(overflow) + " runs past the end");
      return false;
    }
    *span = overflow + 1;
    return true;
  }

  // One decoded element: flags are set only for leaves and pgid only for branches; key and value
  // point into the mapped page.
  struct El {
    uint32_t flags;
    Bytes key, value;
    uint64_t pgid;
  };

  // Reads the elements of a branch or leaf image of size bytes; false when they do not fit.
  bool Elements(const uint8_t* p, size_t size, bool leaf, const std::string& where, std::vector<El>* out) {
    // Element headers sit right after the page header, kElementSize bytes each, and all of them
    // must fit before any is read.
    size_t count = Load16(p + 10);
    if (kPageHeaderSize + count * kElementSize > size) {
      Err(where + ": " + std::to_string(count) + " elements do not fit the page");
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      size_t eo = kPageHeaderSize + i * kElementSize;
      El e{};
      uint64_t ko, ks, vs = 0;
      // Leaf headers hold flags, key offset, key size and value size; branch headers hold key
      // offset, key size and a child page id. Offsets count from the element's own header.
      if (leaf) {
        e.flags = Load32(p + eo);
        ko = eo + Load32(p + eo + 4);
        ks = Load32(p + eo + 8);
        vs = Load32(p + eo + 12);
      } else {
        ko = eo + Load32(p + eo);
        ks = Load32(p + eo + 4);
        e.pgid = Load64(p + eo + 8);
      }
      // A key must start after all element headers, and key plus value must end inside size; these
      // are 64-bit sums of 32-bit fields.
      if (ko < kPageHeaderSize + count * kElementSize || ko + ks + vs > size) {
        Err(where + ": element " + std::to_string(i) + " lies outside the page");
        return false;
      }
      e.key = {p + ko, ks};
      e.value = {p + ko + ks, vs};
      out->push_back(e);
    }
    return true;
  }

  // Checks key order and range of one page's elements.
  void Keys(const std::vector<El>& els, const std::string& where, Bytes lo, Bytes hi, bool has_hi) {
    // Each key must be non-empty and greater than the one before. The first key must not be below
    // lo, and every key must be below hi when has_hi is set. An empty lo means no lower bound.
    for (size_t i = 0; i < els.size(); ++i) {
      const Bytes k = els[i].key;
      if (k.empty()) Err(where + ": element " + std::to_string(i) + " has an empty key");
      if (i > 0 && CompareKeys(k, els[i - 1].key) <= 0) Err(where + ": keys not strictly ascending at element " + std::to_string(i) + " (" + Short(k) + " after " + Short(els[i - 1].key) + ")");
      if (i == 0 && !lo.empty() && CompareKeys(k, lo) < 0) Err(where + ": key " + Short(k) + " below the parent's separator " + Short(lo));
      if (has_hi && CompareKeys(k, hi) >= 0) Err(where + ": key " + Short(k) + " not below the next separator " + Short(hi));
    }
  }

  // Checks one page and claims it, then recurses into each child with the range from its own key
  // up to the next sibling's key, or up to the parent's hi for the last child.
  void Node(uint64_t id, const std::string& where, int level, Bytes lo, Bytes hi, bool has_hi, int* leaf_level,
            int bucket_depth, bool is_root) {
    // Depth is capped at kMaxTreeDepth so that a cyclic or runaway tree cannot recurse without
    // end.
    if (level > kMaxTreeDepth) return Err(where + ": tree deeper than " + std::to_string(kMaxTreeDepth));
    const uint8_t* p;
    uint64_t span;
    if (!Page(id, where, &p, &span)) return;
    std::string here = where + ": page " + std::to_string(id);
    uint16_t flags = Load16(p + 8);
    if (flags != kBranchPage && flags != kLeafPage) return Err(here + ": flags " + std::to_string(flags) + " (want branch or leaf)");
    // Unlike Claim, any overlap here stops the node, so a cycle back to a claimed page is reported
    // once and not followed.
    for (uint64_t i = id; i < id + span; ++i) {
      if (state_[i] != kUnknown) return Err(here + ": page " + std::to_string(i) + " is already used as " + StateName(state_[i]));
    }
    Claim(id, span, kTreeState, here);
    std::vector<El> els;
    // The element area covers all span pages, so an overflowed page may hold more elements than a
    // single page would.
    if (!Elements(p, span * ps_, flags == kLeafPage, here, &els)) return;
    Keys(els, here, lo, hi, has_hi);
    if (flags == kBranchPage) {
      if (els.empty()) return Err(here + ": empty branch page");
      for (size_t i = 0; i < els.size(); ++i) {
        bool next = i + 1 < els.size();
        Node(els[i].pgid, where, level + 1, els[i].key, next ? els[i + 1].key : hi, next || has_hi, leaf_level,
             bucket_depth, false);
        Bytes first;
        // A branch key that differs from its child's first key is only a warning; FirstKey reads
        // the raw child even when that child's own check failed.
        if (FirstKey(els[i].pgid, &first) && CompareKeys(first, els[i].key) != 0) {
          r_->warnings.push_back(here + ": branch key " + std::to_string(i) + " differs from the child's first key");
        }
      }
      return;
    }
    // The first leaf fixes the expected level, and each later leaf at another level is warned
    // about as unbalanced.
    if (*leaf_level < 0) *leaf_level = level;
    else if (*leaf_level != level) r_->warnings.push_back(here + ": leaf at level " + std::to_string(level) + ", others at " + std::to_string(*leaf_level) + " (unbalanced tree)");
    // An empty root leaf is an empty bucket and allowed; an empty leaf anywhere below the root is
    // warned about.
    if (els.empty() && !is_root) r_->warnings.push_back(here + ": empty leaf page below the root");
    Leaf(els, here, bucket_depth);
  }

  // Reads the first key of a page with lighter checks than Page and Elements, and returns false on
  // anything that does not fit.
  bool FirstKey(uint64_t id, Bytes* out) {
    if (id < 2 || id >= limit_) return false;
    const uint8_t* p = base_ + id * ps_;
    size_t size = (static_cast<size_t>(Load32(p + 12)) + 1) * ps_;
    if (Load32(p + 12) >= limit_ - id || Load16(p + 10) == 0 || size < 32) return false;
    bool leaf = Load16(p + 8) == kLeafPage;
    uint64_t ko = kPageHeaderSize + Load32(p + kPageHeaderSize + (leaf ? 4 : 0));
    uint64_t ks = Load32(p + kPageHeaderSize + (leaf ? 8 : 4));
    if (ko + ks > size) return false;
    *out = {p + ko, ks};
    return true;
  }

  // Sorts leaf elements by kind. Plain keys are counted. A bucket value either points to a subtree
  // by its root page id or, when that id is 0, carries an inline leaf page after the bucket
  // header.
  void Leaf(const std::vector<El>& els, const std::string& here, int bucket_depth) {
    for (const El& e : els) {
      if (e.flags & ~kBucketLeafFlag) Err(here + ": element has leaf flags " + std::to_string(e.flags));
      if (!(e.flags & kBucketLeafFlag)) {
        keys++;
        // At bucket_depth 0 the elements are the top-level buckets, so a plain key there is warned
        // about.
        if (bucket_depth == 0) r_->warnings.push_back("root bucket holds a plain key " + Short(e.key));
        continue;
      }
      buckets++;
      // depth ends as the deepest bucket nesting: a bucket in the root tree gives 1, and a bucket
      // inside that one gives 2.
      if (bucket_depth + 1 > depth) depth = bucket_depth + 1;
      std::string where = here + " bucket " + Short(e.key);
      if (e.value.size() < kBucketHeaderSize) {
        Err(where + ": bucket value of " + std::to_string(e.value.size()) + " bytes");
        continue;
      }
      uint64_t root = Load64(e.value.data());
      if (root != 0) {
        Tree(root, where, bucket_depth + 1);
        continue;
      }
      Bytes ip = e.value.subspan(kBucketHeaderSize);
      // An inline page must look like a leaf with header id 0 and no overflow.
      if (ip.size() < kPageHeaderSize || Load16(ip.data() + 8) != kLeafPage || Load64(ip.data()) != 0 ||
          Load32(ip.data() + 12) != 0) {
        Err(where + ": bad inline page header");
        continue;
      }
      // An inline bucket larger than a quarter page is only warned about; with a 4096-byte page
      // the limit is 1024 bytes.
      if (e.value.size() - kBucketHeaderSize > ps_ / 4) {
        r_->warnings.push_back(where + ": inline bucket of " + std::to_string(ip.size()) + " bytes, above pagesize/4");
      }
      std::vector<El> inner;
      if (!Elements(ip.data(), ip.size(), true, where, &inner)) continue;
      // Inline keys are checked without separator bounds, and none of them may be a bucket itself.
      Keys(inner, where, {}, {}, false);
      for (const El& x : inner) {
        if (x.flags & kBucketLeafFlag) Err(where + ": inline bucket contains a nested bucket " + Short(x.key));
        else if (x.flags) Err(where + ": element has leaf flags " + std::to_string(x.flags));
        else keys++;
      }
    }
  }

  const uint8_t* base_;
  uint32_t ps_;
  uint64_t pgid_, limit_;
  CheckReport* r_;
  std::vector<uint8_t> state_;
};

// Counts buckets and keys through the store's own cursors and looks every key up again.
Status ReadAll(Bucket& b, int depth, uint64_t* buckets, uint64_t* keys, std::vector<std::string>* errors) {
  // Nesting beyond 1000 levels is treated as a broken store.
  if (depth > 1000) return Error("invalid database");
  auto c = b.Cursor();
  std::vector<uint8_t> prev;
  bool first = true;
  for (auto e = c.First(); e; e = c.Next()) {
    // Cursor order must be strictly ascending across the whole bucket, regardless of how its keys
    // are split over pages.
    if (!first && CompareKeys(e->key, prev) <= 0) errors->push_back("cursor: key " + Short(e->key) + " comes after " + Short(prev));
    first = false;
    prev.assign(e->key.begin(), e->key.end());
    if (e->bucket) {
      ++*buckets;
      Bucket* child = b.Nested(e->key);
      if (!child) return Error("invalid database");
      if (Status s = ReadAll(*child, depth + 1, buckets, keys, errors); !s) return s;
      continue;
    }
    ++*keys;
    // Plain keys are looked up again with Get only when depth is above 0, and the value must match
    // the cursor's byte for byte.
    if (depth > 0) {
      auto v = b.Get(e->key);
      if (!v || v->size() != e->value.size() || !std::equal(v->begin(), v->end(), e->value.begin())) {
        errors->push_back("key " + Short(e->key) + ": Get returns a different value than the cursor");
      }
    }
  }
  return Ok();
}

}  // namespace

// lenient_meta tolerates exactly one bad meta page when the other one is valid.
CheckReport CheckFile(const std::string& path, bool lenient_meta) {
  CheckReport r;
  auto db = Db::Open(path, Options{.read_only = true});
  if (!db) {
    r.errors.push_back("open: " + db.error().text());
    return r;
  }
  const uint32_t ps = (*db)->page_size();

  // Both meta pages, read raw: the store itself quietly falls back to the other one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The file size from fstat is needed below to check pgid * pagesize against it.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    r.errors.push_back("cannot read " + path);
    return r;
  }
  Meta metas[2];
  bool valid[2] = {false, false};
  int bad = 0;
  for (int i = 0; i < 2; ++i) {
    // Only the page header and the meta record are read from each meta page, at offsets 0 and ps.
    uint8_t page[kPageHeaderSize + kMetaSize] = {};
    ssize_t n = ::pread(fd, page, sizeof page, static_cast<off_t>(i) * ps);
    // A short read or a ParseMeta message marks the page bad; its text goes to notes, not to
    // errors.
    const char* e = n == static_cast<ssize_t>(sizeof page) ? ParseMeta(page, &metas[i]) : "short read";
    std::string label = "meta " + std::to_string(i);
    if (e) {
      r.notes.push_back(label + ": " + e);
      ++bad;
      continue;
    }
    const Meta& m = metas[i];
    r.notes.push_back(label + ": txid " + std::to_string(m.txid) + " root " + std::to_string(m.root) + " freelist " +
                      (m.freelist == kNoFreelist ? std::string("none") : std::to_string(m.freelist)) + " pgid " +
                      std::to_string(m.pgid) + " pagesize " + std::to_string(m.page_size) + " seq " + std::to_string(m.sequence));
    std::vector<std::string> errs;
    if (Load64(page) != static_cast<uint64_t>(i)) errs.push_back(label + ": header id " + std::to_string(Load64(page)));
    if (Load16(page + 8) != kMetaPage) errs.push_back(label + ": header flags " + std::to_string(Load16(page + 8)));
    if (m.flags != 0) errs.push_back(label + ": flags " + std::to_string(m.flags));
    // Meta i must hold a txid whose parity is i: txid 7 belongs on meta 1 and txid 8 on meta 0.
    if (m.txid % 2 != static_cast<uint64_t>(i)) errs.push_back(label + ": txid " + std::to_string(m.txid) + " on the wrong page");
    if (m.page_size != ps) errs.push_back(label + ": page size " + std::to_string(m.page_size));
    if (m.root >= m.pgid || (m.freelist != kNoFreelist && m.freelist >= m.pgid)) errs.push_back(label + ": root or freelist beyond pgid");
    // pgid * ps must not exceed the file size: pgid 10 with ps 4096 needs at least 40960 bytes.
    if (static_cast<uint64_t>(st.st_size) < m.pgid * ps) errs.push_back(label + ": file shorter than pgid * pagesize");
    if (errs.empty()) valid[i] = true;
    else ++bad;
    for (auto& e2 : errs) r.errors.push_back(e2);
  }
  ::close(fd);
  // When both metas are valid, their txids must differ by one, for example 7 and 8 in either
  // order.
  if (valid[0] && valid[1] && metas[0].txid + 1 != metas[1].txid && metas[1].txid + 1 != metas[0].txid) {
    r.errors.push_back("meta txids " + std::to_string(metas[0].txid) + " and " + std::to_string(metas[1].txid) + " are not consecutive");
  }
  // In lenient mode, with one bad meta and one valid meta, every error beginning with "meta " is
  // removed.
  if (lenient_meta && bad == 1 && (valid[0] || valid[1])) {
    // One torn meta page is the normal state after a crash during the meta write.
    std::erase_if(r.errors, [](const std::string& e) { return e.rfind("meta ", 0) == 0; });
  } else if (bad > 0 && r.errors.empty()) {
    // When every meta problem was recorded only as a note, this line makes sure that a bad meta
    // still fails the check.
    r.errors.push_back("a meta page is invalid");
  }

  Status s = (*db)->View([&](Tx& tx) -> Status {
    const Meta& m = tx.meta();
    // The walk uses the meta of the transaction the store opened, so it checks the state that the
    // store actually serves.
    Walker w(tx.mapping(), ps, m.pgid, tx.readable_pages(), &r);
    // Walker indexes pages below pgid, so a mapping shorter than pgid pages ends the check before
    // any walk.
    if (tx.readable_pages() < m.pgid) {
      r.errors.push_back("file size below pgid " + std::to_string(m.pgid) + " * pagesize");
      return Ok();
    }
    w.Metas();
    if (m.freelist != kNoFreelist) w.Freelist(m.freelist);
    w.Tree(m.root, "root", 0);
    w.Leaked(m.freelist != kNoFreelist);
    // The cursor read runs only when the page walk found no errors.
    if (!r.errors.empty()) return Ok();

    uint64_t buckets = 0, keys = 0;
    if (Status rs = ReadAll(tx.Root(), 0, &buckets, &keys, &r.errors); !rs) r.errors.push_back("read: " + rs.error().text());
    else if (buckets != w.buckets || keys != w.keys) {
      r.errors.push_back("the store sees " + std::to_string(buckets) + " buckets / " + std::to_string(keys) +
                         " keys, the page walk " + std::to_string(w.buckets) + " / " + std::to_string(w.keys));
    }
    r.summary = "ok: txid " + std::to_string(m.txid) + " pagesize " + std::to_string(ps) + " pages " + std::to_string(m.pgid) +
                " freelist " + (m.freelist == kNoFreelist ? std::string("none") : std::to_string(m.freelist)) +
                " buckets " + std::to_string(w.buckets) + " keys " + std::to_string(w.keys) + " depth " + std::to_string(w.depth);
    return Ok();
  });
  if (!s) r.errors.push_back("read: " + s.error().text());
  // An error from any stage clears the summary, so a non-empty summary means the whole check
  // passed.
  if (!r.errors.empty()) r.summary.clear();
  return r;
}

}  // namespace ferncask::kv
