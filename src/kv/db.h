#pragma once
// The embedded key/value store: one file of copy-on-write B+tree pages, one writer at a time,
// any number of readers on immutable snapshots, nested buckets, cursors.
//
//   auto db = kv::Db::Open(path);
//   db->Update([&](kv::Tx& tx) -> Status { ... });   // durable when it returns Ok
//   db->View([&](kv::Tx& tx) -> Status { ... });
//
// Keys and values returned by a transaction point into the file mapping or into the
// transaction's own memory: they stay valid only until the transaction ends. A Bucket* stays
// valid until the transaction ends (after DeleteBucket it must not be used any more).
// A damaged file never crashes a reader: the transaction records the damage, lookups come back
// absent, and View/Update return the error (Update then writes nothing).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/util/error.h"
#include "kv/format.h"

namespace ferncask::kv {

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Options {
  bool read_only = false;   // shared lock, no update transactions
  uint32_t page_size = 0;   // for a new file; 0 = the system's page size
  bool no_sync = false;     // skip fdatasync (tests and tools only)
  int lock_timeout_ms = 3000;
};

class Db;
class Tx;
class Bucket;
struct Node;

// A page, or a span of overflow pages, inside the mapping (or an inline bucket's page image).
struct PageView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint16_t flags() const { return Load16(data + 8); }
  uint16_t count() const { return Load16(data + 10); }
};

// One element of a branch or leaf, wherever it lives.
struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;     // branch: child page
  Bytes key;
  Bytes value;           // leaf: value or bucket header (+ inline page)
  Node* child = nullptr; // branch: the child once it was copied into memory
};

// A page copied into memory by an update transaction, to be changed and written anew.
struct Node {
  bool leaf = true;
  bool dead = false;
  bool unbalanced = false;
  Node* parent = nullptr;
  uint64_t pgid = 0;  // page it came from, 0 when new or from an inline bucket
  uint32_t overflow = 0;
  std::vector<Inode> inodes;
};

struct Entry {
  Bytes key;
  Bytes value;          // empty for a nested bucket
  bool bucket = false;  // the entry is a nested bucket
};

// One level of a cursor's path: a page (or inline page image) or an in-memory node.
struct Frame {
  Node* node = nullptr;
  PageView page;
  uint64_t pgid = 0;
  bool leaf = true;
  size_t count = 0;
  size_t index = 0;
};

class Cursor {
 public:
  std::optional<Entry> First();
  std::optional<Entry> Last();
  std::optional<Entry> Next();
  std::optional<Entry> Prev();
  std::optional<Entry> Seek(Bytes key);  // first key not below key
  std::optional<Entry> Seek(std::string_view key) { return Seek(AsBytes(key)); }

 private:
  friend class Bucket;
  friend class Tx;
  explicit Cursor(Bucket* b) : b_(b) {}

  bool DescendFirst();
  bool DescendLast();
  std::optional<Entry> Forward();
  std::optional<Entry> Backward();
  std::optional<Entry> Current();
  // Positions the stack on the leaf slot where key is or would be; false on damage.
  bool Locate(Bytes key);
  // True when Locate found the key itself; *e gets the element.
  bool Found(Bytes key, Inode* e);
  Node* Materialize();

  Bucket* b_;
  std::vector<Frame> stack_;
};

class Bucket {
 public:
  Bucket* Nested(Bytes name);
  Bucket* Nested(std::string_view name) { return Nested(AsBytes(name)); }
  Result<Bucket*> CreateBucketIfNotExists(Bytes name);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return CreateBucketIfNotExists(AsBytes(name));
  }
  Status DeleteBucket(Bytes name);
  Status DeleteBucket(std::string_view name) { return DeleteBucket(AsBytes(name)); }

  std::optional<Bytes> Get(Bytes key);
  std::optional<Bytes> Get(std::string_view key) { return Get(AsBytes(key)); }
  Status Put(Bytes key, Bytes value);
  Status Put(std::string_view key, std::string_view value) { return Put(AsBytes(key), AsBytes(value)); }
  Status Delete(Bytes key);
  Status Delete(std::string_view key) { return Delete(AsBytes(key)); }

  // Every entry in key order; a nested bucket comes with an absent value. Stops at the first
  // error of fn and returns it.
  Status ForEach(const std::function<Status(Bytes key, std::optional<Bytes> value)>& fn);
  Status ForEachBucket(const std::function<Status(Bytes name, Bucket& bucket)>& fn);
  kv::Cursor Cursor() { return kv::Cursor(this); }

  uint64_t Sequence() const { return seq_; }
  Status SetSequence(uint64_t seq);
  Result<uint64_t> NextSequence();
  bool Inline() const { return root_ == 0 && !root_node_; }

 private:
  friend class Tx;
  friend class kv::Cursor;
  Bucket(Tx* tx, uint64_t root, uint64_t seq, PageView inline_page)
      : tx_(tx), root_(root), seq_(seq), inline_(inline_page) {}
  Bucket* Open(Bytes name, Bytes value);
  Status Writable() const;
  Node* MaterializeRoot();

  Tx* tx_;
  uint64_t root_;
  uint64_t seq_;
  PageView inline_;
  Node* root_node_ = nullptr;
  struct NameLess {
    using is_transparent = void;
    bool operator()(Bytes a, Bytes b) const { return CompareKeys(a, b) < 0; }
    bool operator()(const std::vector<uint8_t>& a, Bytes b) const { return CompareKeys(a, b) < 0; }
    bool operator()(Bytes a, const std::vector<uint8_t>& b) const { return CompareKeys(a, b) < 0; }
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
      return CompareKeys(a, b) < 0;
    }
  };
  std::map<std::vector<uint8_t>, std::unique_ptr<Bucket>, NameLess> children_;
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  kv::Bucket* Bucket(Bytes name) { return root_->Nested(name); }
  kv::Bucket* Bucket(std::string_view name) { return root_->Nested(name); }
  Result<kv::Bucket*> CreateBucketIfNotExists(Bytes name) { return root_->CreateBucketIfNotExists(name); }
  Result<kv::Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return root_->CreateBucketIfNotExists(name);
  }
  Status DeleteBucket(Bytes name) { return root_->DeleteBucket(name); }
  Status DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
  Status ForEachBucket(const std::function<Status(Bytes name, kv::Bucket& bucket)>& fn) {
    return root_->ForEachBucket(fn);
  }
  // A cursor over the top level (normally only buckets live there).
  kv::Cursor Cursor() { return root_->Cursor(); }
  kv::Bucket& Root() { return *root_; }

  bool writable() const { return writable_; }
  uint64_t id() const { return meta_.txid; }
  uint32_t page_size() const { return ps_; }
  const Meta& meta() const { return meta_; }
  // Ok unless a damaged page was met.
  Status damage() const;

  // Structural walk over the pages of this snapshot (used by the check tool).
  const uint8_t* mapping() const { return base_; }
  uint64_t readable_pages() const { return limit_; }

 private:
  friend class Db;
  friend class kv::Bucket;
  friend class kv::Cursor;
  Tx(Db* db, bool writable);

  bool Page(uint64_t id, PageView* out);
  bool MakeFrame(const PageView& p, uint64_t pgid, kv::Frame* f);
  bool RootFrame(kv::Bucket* b, kv::Frame* f);
  bool ChildFrame(const kv::Frame& f, size_t i, kv::Frame* out);
  bool Elem(const kv::Frame& f, size_t i, Inode* out);
  bool Walk(const kv::Frame& f, std::vector<bool>& seen, int level);
  void Damage();
  Bytes Copy(Bytes b);
  uint8_t* Alloc(size_t n);
  Node* NewNode(const kv::Frame& f, Node* parent);
  Node* ChildNode(Node* parent, size_t i);
  void Free(uint64_t id, uint32_t overflow);
  void FreeNode(Node* n) { if (n->pgid) Free(n->pgid, n->overflow); }
  void FreeBucket(kv::Bucket* b);
  void FreeFrame(kv::Bucket* b, const kv::Frame& f, int level);
  void MarkUnbalanced(Node* n);
  void Rebalance(Node* n);
  bool SpillBucket(kv::Bucket* b);
  std::vector<std::pair<Bytes, uint64_t>> SpillNode(Node* n);
  uint64_t SpillRoot(Node* root);
  uint64_t WritePage(std::span<const Inode> inodes, bool leaf);
  Bytes InlineImage(const kv::Bucket& b);
  uint64_t Allocate(size_t n);
  Status Commit();

  uint64_t hwm_ = 0;  // high water mark while committing

  Db* db_;
  bool writable_;
  Meta meta_;
  const uint8_t* base_ = nullptr;
  uint64_t limit_ = 0;  // pages readable through the mapping
  uint32_t ps_ = 0;
  bool damaged_ = false;
  std::unique_ptr<kv::Bucket> root_;
  std::deque<Node> nodes_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  uint8_t* chunk_ = nullptr;
  size_t chunk_left_ = 0;
  std::vector<Node*> unbalanced_;
  std::vector<uint64_t> freed_;
  std::unordered_set<uint64_t> freed_set_;
  std::vector<std::unique_ptr<kv::Bucket>> graveyard_;
  std::vector<std::pair<uint64_t, std::unique_ptr<uint8_t[]>>> dirty_;
  std::vector<size_t> dirty_sizes_;
};

class Db {
 public:
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const Options& options = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fn in a writable transaction; commits durably when fn returns Ok, else writes nothing.
  Status Update(const std::function<Status(Tx&)>& fn);
  // Runs fn on a read-only snapshot.
  Status View(const std::function<Status(Tx&)>& fn);
  Status Close();

  uint32_t page_size() const { return ps_; }
  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  Db() = default;
  Status Init(uint32_t page_size);
  Status LoadMeta();
  Status LoadFreelist();
  Status Map(uint64_t min_size);
  Status Write(Tx& tx, const Meta& m);
  void ReleasePending();

  std::string path_;
  Options options_;
  int fd_ = -1;
  uint32_t ps_ = 0;

  // Held shared by every transaction and exclusively by Close, so that closing waits for the
  // transactions in flight and later ones find the database closed.
  std::shared_mutex open_mu_;
  std::mutex write_mu_;  // one update at a time; also guards the free page lists
  std::vector<uint64_t> free_ids_;                 // sorted, free to allocate
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // freed by txid, still visible to readers

  std::mutex state_mu_;  // guards meta_, the mapping and the reader list
  Meta meta_;
  uint64_t file_size_ = 0;
  const uint8_t* base_ = nullptr;
  size_t map_size_ = 0;
  std::vector<std::pair<void*, size_t>> mappings_;  // older mappings stay until close
  std::multiset<uint64_t> readers_;
};

}  // namespace ferncask::kv
