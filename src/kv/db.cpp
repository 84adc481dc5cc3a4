/*
 * Implements a single-file, copy-on-write B+tree key/value store with nested buckets. Db opens and
 * locks the file, picks the newer of two meta pages, maps the file read-only, and loads the list
 * of free page ids. Update runs one writable Tx at a time and View runs read-only Tx; each Tx
 * reads pages straight from the mapping. Writes first turn the path to a leaf into in-memory Nodes
 * through Cursor::Materialize. Commit rebalances those Nodes, writes them and a new freelist to
 * freshly allocated pages, then writes the meta page. Pages a commit frees stay pending until no
 * open reader's snapshot is older than that commit.
 */
#include "kv/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace ferncask::kv {
namespace {

// Appends the errno text, so it must be called before any other call can change errno.
Error SysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Loops because pwrite may write fewer bytes than asked; EINTR retries the same offset, and any
// other failure stops with an error.
Status PwriteAll(int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write");
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return Ok();
}

// Reads up to n bytes; returns how many were read (short at end of file), or -1.
ssize_t PreadAll(int fd, uint8_t* p, size_t n, uint64_t off) {
  // A zero-byte read means end of file, so the loop stops and the caller sees a short count rather
  // than an error.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// One entry costs its fixed element slot plus its key bytes; only leaf entries carry value bytes,
// since branch entries hold a page id in the slot instead.
size_t InodeSize(const Inode& in, bool leaf) {
  return kElementSize + in.key.size() + (leaf ? in.value.size() : 0);
}

// Header plus every entry, which is exactly the number of bytes EncodePage fills.
size_t NodeSize(std::span<const Inode> inodes, bool leaf) {
  size_t n = kPageHeaderSize;
  for (const Inode& in : inodes) n += InodeSize(in, leaf);
  return n;
}

// Lays out a branch or leaf page image at p (zeroed, large enough).
void EncodePage(uint8_t* p, uint64_t id, std::span<const Inode> inodes, bool leaf, uint32_t overflow) {
  // The header stores the id, then the 16-bit type at byte 8, the 16-bit entry count at byte 10
  // and the overflow page count at byte 12; Tx::Page and MakeFrame read these same offsets back.
  Store64(p, id);
  Store16(p + 8, leaf ? kLeafPage : kBranchPage);
  Store16(p + 10, static_cast<uint16_t>(inodes.size()));
  Store32(p + 12, overflow);
  // Element slots come first, and keys and values are packed after all of them in entry order.
  size_t data = kPageHeaderSize + inodes.size() * kElementSize;
  for (size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    uint8_t* e = p + kPageHeaderSize + i * kElementSize;
    // The stored position is measured from the element's own slot, not from the page start;
    // Tx::Elem adds it to the slot offset when decoding.
    uint32_t pos = static_cast<uint32_t>(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      Store32(e, in.flags);
      Store32(e + 4, pos);
      Store32(e + 8, static_cast<uint32_t>(in.key.size()));
      Store32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(e, pos);
      Store32(e + 4, static_cast<uint32_t>(in.key.size()));
      Store64(e + 8, in.pgid);
    }
    if (!in.key.empty()) std::memcpy(p + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf) {
      if (!in.value.empty()) std::memcpy(p + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

// A single shared error is returned for every kind of on-disk damage, so callers can't tell one
// damage case from another.
const Error& DamageError() {
  static const Error e("invalid database");
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Db

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const Options& options) {
  // On any early return the unique_ptr destroys the Db, and its destructor closes the descriptor.
  std::unique_ptr<Db> db(new Db());
  db->path_ = path;
  db->options_ = options;
  // Read-only handles never create the file, so a missing path fails here.
  int flags = (options.read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
  db->fd_ = ::open(path.c_str(), flags, 0600);
  if (db->fd_ < 0) return SysError("open");

  // Exclusive for writers, shared for read-only handles; give up after the timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.lock_timeout_ms);
  // With a lock_timeout_ms of 0 the deadline has already passed after the first failed attempt, so
  // exactly one try is made.
  int op = (options.read_only ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(db->fd_, op) != 0) {
    // EINTR is retried like a held lock; any other flock error is fatal.
    if (errno != EWOULDBLOCK && errno != EINTR) return SysError("lock");
    if (std::chrono::steady_clock::now() >= deadline) return Error("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  struct stat st;
  if (::fstat(db->fd_, &st) != 0) return SysError("stat");
  db->file_size_ = static_cast<uint64_t>(st.st_size);
  // An empty file is a new database: a writer lays out the initial pages, while a read-only handle
  // can't and reports it as invalid.
  if (db->file_size_ == 0) {
    if (options.read_only) return Error("invalid database");
    // A page_size of 0 in the options means the system page size; Init rejects values that are out
    // of range.
    uint32_t ps = options.page_size ? options.page_size : static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    if (Status s = db->Init(ps); !s) return s.error();
  }
  // The order matters: LoadMeta sets ps_, which Map needs for rounding, and LoadFreelist reads
  // pages through the mapping.
  if (Status s = db->LoadMeta(); !s) return s.error();
  if (Status s = db->Map(db->file_size_); !s) return s.error();
  // Only writers allocate pages, so read-only handles skip the freelist entirely.
  if (!options.read_only) {
    if (Status s = db->LoadFreelist(); !s) return s.error();
  }
  return db;
}

Db::~Db() { (void)Close(); }

Status Db::Close() {
  // Update and View hold open_mu_ shared for the whole transaction, so taking it exclusively here
  // waits until every running transaction has finished.
  std::unique_lock open(open_mu_);
  std::lock_guard lk(state_mu_);
  // Every mapping made since open is released here, including ones kept for older readers.
  for (auto& [addr, len] : mappings_) ::munmap(addr, len);
  mappings_.clear();
  base_ = nullptr;
  if (fd_ >= 0) {
    int rc = ::close(fd_);  // also drops the lock
    fd_ = -1;
    if (rc != 0) return SysError("close");
  }
  return Ok();
}

Status Db::Init(uint32_t ps) {
  // Accepts only powers of two from 1024 to 65536; for example, 4096 passes, while 3000 (not a
  // power of two) and 512 (too small) fail.
  if (ps < 1024 || ps > 65536 || (ps & (ps - 1)) != 0) return Error("invalid page size");
  std::vector<uint8_t> buf(4 * static_cast<size_t>(ps), 0);
  for (uint64_t i = 0; i < 2; ++i) {
    // Pages 0 and 1 are the two meta copies, with txids 0 and 1. Page 2 is an empty freelist and
    // page 3 an empty root leaf, so the first page to allocate is 4. With 4096-byte pages the new
    // file is 16 KiB.
    Meta m{.page_size = ps, .root = 3, .freelist = 2, .pgid = 4, .txid = i};
    EncodeMeta(m, buf.data() + i * ps);
  }
  // Only the id and type of these pages are set; a count of zero comes from the zeroed buffer.
  Store64(buf.data() + 2 * ps, 2);
  Store16(buf.data() + 2 * ps + 8, kFreelistPage);
  Store64(buf.data() + 3 * ps, 3);
  Store16(buf.data() + 3 * ps + 8, kLeafPage);
  if (Status s = PwriteAll(fd_, buf.data(), buf.size(), 0); !s) return s;
  if (!options_.no_sync && ::fsync(fd_) != 0) return SysError("sync");
  file_size_ = buf.size();
  return Ok();
}

Status Db::LoadMeta() {
  const uint64_t size = file_size_;
  // The first 4096 bytes are always enough to hold meta page 0, since the smallest page size is
  // 1024.
  uint8_t buf[4096] = {};
  ssize_t n = PreadAll(fd_, buf, sizeof buf, 0);
  if (n < 0) return SysError("read");
  const size_t need = kPageHeaderSize + kMetaSize;

  // The page size comes from meta page 0, else from the first valid meta found by probing.
  Meta m0;
  uint32_t ps = 0;
  // any records whether at least one complete meta-sized block could be read; without one the file
  // is too short to be a database.
  bool any = static_cast<size_t>(n) >= need;
  // ParseMeta returns an error string, or null on success, so the negation means that page 0
  // parsed.
  if (any && !ParseMeta(buf, &m0)) ps = m0.page_size;
  // When page 0 is unreadable, the second meta copy is searched for at 1 KiB, 2 KiB and so on up
  // to 16 MiB (1024 << 14). This stops once an offset lies within the last 1024 bytes of the file.
  for (int k = 0; ps == 0 && k <= 14; ++k) {
    uint64_t off = 1024ull << k;
    if (size < 1024 || off >= size - 1024) break;
    uint8_t probe[kPageHeaderSize + kMetaSize];
    if (PreadAll(fd_, probe, sizeof probe, off) != static_cast<ssize_t>(sizeof probe)) continue;
    any = true;
    Meta m;
    if (!ParseMeta(probe, &m)) ps = m.page_size;
  }
  if (ps == 0) {
    if (!any) return Error("invalid database");
    // If blocks could be read but none parsed, the system page size is tried, and read_meta then
    // decides whether either copy is usable.
    ps = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  }
  if (ps < 1024 || ps > 65536 || (ps & (ps - 1)) != 0) return Error("invalid database");

  auto read_meta = [&](uint64_t i, Meta* m) -> const char* {
    uint8_t page[kPageHeaderSize + kMetaSize];
    if (PreadAll(fd_, page, sizeof page, i * ps) != static_cast<ssize_t>(sizeof page)) {
      return "invalid database";
    }
    if (const char* e = ParseMeta(page, m)) return e;
    // A meta page whose numbers point outside the file is no state we can use.
    bool sane = m->page_size == ps && m->pgid >= 4 && m->root >= 2 && m->root < m->pgid &&
                (m->freelist == kNoFreelist || (m->freelist >= 2 && m->freelist < m->pgid));
    return sane ? nullptr : "invalid database";
  };
  Meta a, b;
  const char* ea = read_meta(0, &a);
  const char* eb = read_meta(1, &b);
  // The database is usable as long as either copy passes, which is what lets a crash during a meta
  // write leave the older copy in effect.
  if (ea && eb) return Error(ea);
  ps_ = ps;
  // The valid copy with the higher txid wins, and a tie goes to page 0. For example, txids 6 and 7
  // select page 1.
  if (!ea && (eb || a.txid >= b.txid)) meta_ = a;
  else meta_ = b;
  return Ok();
}

Status Db::Map(uint64_t min_size) {
  // Maps at least 1 GiB and otherwise twice the file size, rounded up to whole pages; a 600 MiB
  // file therefore gets a 1.2 GiB mapping, which leaves room to grow before the next remap.
  size_t size = std::max<size_t>(static_cast<size_t>(min_size) * 2, size_t{1} << 30);
  size = (size + ps_ - 1) / ps_ * ps_;
  // Mapping past the end of the file is fine as long as nothing reads there; every page
  // access is checked against the file size first.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return SysError("mmap");
  ::madvise(p, size, MADV_RANDOM);  // lookups jump between pages; readahead only costs
  std::lock_guard lk(state_mu_);
  // Earlier mappings are kept, not unmapped, so a Tx that copied an older base_ keeps reading
  // valid memory until Close.
  mappings_.emplace_back(p, size);
  base_ = static_cast<const uint8_t*>(p);
  map_size_ = size;
  return Ok();
}

Status Db::LoadFreelist() {
  // A read-only Tx gives page access checked against the current meta; it registers as a reader
  // only while this function runs.
  Tx tx(this, false);
  if (meta_.freelist == kNoFreelist) {
    // No freelist was written: every page that nothing reaches is free.
    std::vector<bool> seen(meta_.pgid, false);
    seen[0] = seen[1] = true;
    kv::Frame f;
    if (!tx.RootFrame(tx.root_.get(), &f) || !tx.Walk(f, seen, 0)) return DamageError();
    free_ids_.clear();
    for (uint64_t i = 2; i < meta_.pgid; ++i) {
      if (!seen[i]) free_ids_.push_back(i);
    }
    return Ok();
  }
  PageView p;
  if (!tx.Page(meta_.freelist, &p) || p.flags() != kFreelistPage) return DamageError();
  uint64_t count = p.count();
  size_t off = kPageHeaderSize;
  // A count of 0xFFFF in the header means the real count is stored as 8 bytes right after the
  // header, and the ids start after that; for example, 70000 ids are stored this way.
  if (count == 0xFFFF) {
    if (p.size < off + 8) return DamageError();
    count = Load64(p.data + off);
    off += 8;
  }
  // Checks that the stated number of 8-byte ids fits in the page span before reading them.
  if (count > (p.size - off) / 8) return DamageError();
  free_ids_.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id = Load64(p.data + off + i * 8);
    if (id < 2 || id >= meta_.pgid) return DamageError();
    free_ids_[i] = id;
  }
  // Allocate looks for runs of consecutive ids, so the list must be sorted; deduplication keeps
  // one page from being handed out twice.
  std::sort(free_ids_.begin(), free_ids_.end());
  free_ids_.erase(std::unique(free_ids_.begin(), free_ids_.end()), free_ids_.end());
  return Ok();
}

void Db::ReleasePending() {
  uint64_t min_reader;
  {
    std::lock_guard lk(state_mu_);
    // readers_.begin() gives the oldest snapshot txid still being read; with no readers every
    // pending list is released.
    min_reader = readers_.empty() ? UINT64_MAX : *readers_.begin();
  }
  // Pages freed by transaction T are unreachable from every snapshot T or later.
  bool changed = false;
  // The loop stops at the first entry above min_reader, which relies on pending_ being ordered by
  // txid. For example, with pending txids 5 and 9 and a reader at 7, only the pages from 5 are
  // released.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= min_reader;) {
    free_ids_.insert(free_ids_.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
    changed = true;
  }
  if (changed) std::sort(free_ids_.begin(), free_ids_.end());
}

Status Db::Update(const std::function<Status(Tx&)>& fn) {
  if (options_.read_only) return Error("database is read only");
  // The shared open_mu_ keeps Close from unmapping while this transaction runs, and write_mu_
  // admits one writer at a time.
  std::shared_lock open(open_mu_);
  std::lock_guard lk(write_mu_);
  if (fd_ < 0) return Error("database not open");
  // Releasing pending pages before the Tx is built lets this commit reuse pages no reader can
  // still see.
  ReleasePending();
  Tx tx(this, true);
  // If fn fails, nothing is written: all changes live only in this Tx's Nodes and memory and are
  // dropped along with it.
  if (Status s = fn(tx); !s) return s;
  return tx.Commit();
}

Status Db::View(const std::function<Status(Tx&)>& fn) {
  std::shared_lock open(open_mu_);
  if (fd_ < 0) return Error("database not open");
  Tx tx(this, false);
  if (Status s = fn(tx); !s) return s;
  // Damage found while fn read pages is reported even when fn itself returned success.
  return tx.damage();
}

Status Db::Write(Tx& tx, const Meta& m) {
  // Grow first: up to 16 MiB to the next power of two (from 32 KiB), beyond by 16 MiB more.
  const uint64_t needed = m.pgid * ps_;
  // Grows the file to hold all pages up to the new high water mark. For example, 100 KiB needed
  // gives 32→64→128 KiB, while 40 MiB needed gives 56 MiB.
  if (file_size_ < needed) {
    uint64_t target;
    if (needed <= (16u << 20)) {
      target = 32 << 10;
      while (target < needed) target *= 2;
    } else {
      target = needed + (16u << 20);
    }
    if (::ftruncate(fd_, static_cast<off_t>(target)) != 0) return SysError("grow");
    if (!options_.no_sync && ::fsync(fd_) != 0) return SysError("sync");
    // file_size_ is read by Tx constructors under state_mu_, so the update takes the same lock.
    std::lock_guard lk(state_mu_);
    file_size_ = target;
  }

  // Pages are written in ascending id order, so the writes move forward through the file.
  std::vector<size_t> order(tx.dirty_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tx.dirty_[a].first < tx.dirty_[b].first; });
  for (size_t i : order) {
    auto& [id, buf] = tx.dirty_[i];
    // Each buffer goes to its page's offset and covers the page and all of its overflow pages.
    if (Status s = PwriteAll(fd_, buf.get(), tx.dirty_sizes_[i], id * ps_); !s) return s;
  }
  // Data pages must be on disk before the meta page points at them. Without this sync, a crash
  // could leave a meta page that refers to unwritten pages.
  if (!options_.no_sync && ::fdatasync(fd_) != 0) return SysError("sync");

  std::vector<uint8_t> page(ps_, 0);
  EncodeMeta(m, page.data());
  // Meta pages alternate by txid parity, so txid 8 goes to page 0 and txid 9 to page 1. The other
  // copy still describes the previous commit if this write is torn.
  if (Status s = PwriteAll(fd_, page.data(), page.size(), (m.txid % 2) * ps_); !s) return s;
  if (!options_.no_sync && ::fdatasync(fd_) != 0) return SysError("sync");

  // Once the file has outgrown the mapping, a larger mapping is made so later Tx can reach the new
  // pages.
  if (file_size_ > map_size_) {
    if (Status s = Map(file_size_); !s) return s;
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Tx: page access

Tx::Tx(Db* db, bool writable) : db_(db), writable_(writable) {
  // Copies everything it needs under state_mu_, so the transaction sees one consistent meta,
  // mapping and file size.
  std::lock_guard lk(db->state_mu_);
  meta_ = db->meta_;
  base_ = db->base_;
  ps_ = db->ps_;
  // Pages past either the high water mark or the end of the file are rejected by Page, so a meta
  // that claims more pages than the file holds can't lead to reads beyond the file.
  limit_ = std::min<uint64_t>(meta_.pgid, db->file_size_ / ps_);
  // A reader registers its snapshot txid, which holds back ReleasePending from reusing pages this
  // snapshot can still reach.
  if (!writable) db->readers_.insert(meta_.txid);
  root_.reset(new kv::Bucket(this, meta_.root, meta_.sequence, {}));
}

Tx::~Tx() {
  if (!writable_) {
    std::lock_guard lk(db_->state_mu_);
    // Only one matching entry is erased, so two readers on the same snapshot each remove their own
    // registration.
    auto it = db_->readers_.find(meta_.txid);
    if (it != db_->readers_.end()) db_->readers_.erase(it);
  }
}

Status Tx::damage() const {
  if (damaged_) return DamageError();
  return Ok();
}

void Tx::Damage() { damaged_ = true; }

bool Tx::Page(uint64_t id, PageView* out) {
  // Ids 0 and 1 are the meta pages, which are never tree pages.
  if (id < 2 || id >= limit_) return Damage(), false;
  const uint8_t* p = base_ + id * ps_;
  uint32_t overflow = Load32(p + 12);
  // The header id must match where the page was found, and its overflow pages must end before
  // limit_. For example, with limit_ 10, page 8 may have at most one overflow page.
  if (Load64(p) != id || overflow >= limit_ - id) return Damage(), false;
  *out = {p, (static_cast<size_t>(overflow) + 1) * ps_};
  return true;
}

bool Tx::MakeFrame(const PageView& p, uint64_t pgid, kv::Frame* f) {
  if (p.size < kPageHeaderSize) return Damage(), false;
  uint16_t flags = p.flags();
  if (flags != kBranchPage && flags != kLeafPage) return Damage(), false;
  size_t count = p.count();
  // The element table must fit inside the page span; entry data bounds are checked later by Elem.
  if (kPageHeaderSize + count * kElementSize > p.size) return Damage(), false;
  *f = kv::Frame{.node = nullptr, .page = p, .pgid = pgid, .leaf = flags == kLeafPage, .count = count};
  return true;
}

bool Tx::RootFrame(kv::Bucket* b, kv::Frame* f) {
  if (b->root_node_) {
    *f = kv::Frame{.node = b->root_node_, .leaf = b->root_node_->leaf, .count = b->root_node_->inodes.size()};
    return true;
  }
  // A root of 0 marks an inline bucket, whose page image is stored in the parent leaf value and
  // has no page id.
  if (b->root_ == 0) return MakeFrame(b->inline_, 0, f);
  PageView p;
  return Page(b->root_, &p) && MakeFrame(p, b->root_, f);
}

bool Tx::ChildFrame(const kv::Frame& f, size_t i, kv::Frame* out) {
  uint64_t pgid;
  // Within materialized Nodes a loaded child Node takes priority, because it may hold changes the
  // page lacks.
  if (f.node) {
    const Inode& in = f.node->inodes[i];
    if (in.child) {
      *out = kv::Frame{.node = in.child, .leaf = in.child->leaf, .count = in.child->inodes.size()};
      return true;
    }
    pgid = in.pgid;
  } else {
    Inode e;
    if (!Elem(f, i, &e)) return false;
    pgid = e.pgid;
  }
  PageView p;
  return Page(pgid, &p) && MakeFrame(p, pgid, out);
}

bool Tx::Elem(const kv::Frame& f, size_t i, Inode* out) {
  if (f.node) {
    *out = f.node->inodes[i];
    return true;
  }
  const uint8_t* p = f.page.data;
  const size_t eo = kPageHeaderSize + i * kElementSize;
  if (f.leaf) {
    // Leaf slots hold the flags, the data position (relative to this slot), the key size and the
    // value size; key and value sit back to back at that position.
    uint64_t ko = eo + Load32(p + eo + 4);
    uint64_t ks = Load32(p + eo + 8), vs = Load32(p + eo + 12);
    // The sums are made in 64 bits so that three 32-bit fields can't wrap and slip past the bound
    // check.
    if (ko + ks + vs > f.page.size) return Damage(), false;
    *out = Inode{.flags = Load32(p + eo), .key = {p + ko, ks}, .value = {p + ko + ks, vs}};
  } else {
    // Branch slots hold the data position, the key size and the child page id.
    uint64_t ko = eo + Load32(p + eo);
    uint64_t ks = Load32(p + eo + 4);
    if (ko + ks > f.page.size) return Damage(), false;
    *out = Inode{.pgid = Load64(p + eo + 8), .key = {p + ko, ks}};
  }
  return true;
}

// Marks every page reachable from f (nested buckets included); false on damage or a page
// reached twice.
bool Tx::Walk(const kv::Frame& f, std::vector<bool>& seen, int level) {
  if (level > kMaxTreeDepth) return Damage(), false;
  // Only frames backed by pages mark ids; inline bucket images and Nodes have pgid 0 and occupy no
  // pages of their own.
  if (f.pgid) {
    uint64_t span = f.page.size / ps_;
    for (uint64_t i = 0; i < span; ++i) {
      if (f.pgid + i >= seen.size() || seen[f.pgid + i]) return Damage(), false;
      seen[f.pgid + i] = true;
    }
  }
  for (size_t i = 0; i < f.count; ++i) {
    kv::Frame c;
    if (!f.leaf) {
      if (!ChildFrame(f, i, &c) || !Walk(c, seen, level + 1)) return false;
      continue;
    }
    Inode e;
    if (!Elem(f, i, &e)) return false;
    // Only leaf entries flagged as buckets lead to more pages; plain values are skipped.
    if (!(e.flags & kBucketLeafFlag)) continue;
    if (e.value.size() < kBucketHeaderSize) return Damage(), false;
    // A bucket value starts with its root page id; 0 means the tree is inline right after the
    // bucket header.
    uint64_t root = Load64(e.value.data());
    if (root == 0) {
      PageView ip{e.value.data() + kBucketHeaderSize, e.value.size() - kBucketHeaderSize};
      if (!MakeFrame(ip, 0, &c) || !Walk(c, seen, level + 1)) return false;
    } else {
      PageView p;
      if (!Page(root, &p) || !MakeFrame(p, root, &c) || !Walk(c, seen, level + 1)) return false;
    }
  }
  return true;
}

uint8_t* Tx::Alloc(size_t n) {
  // Bump allocation from chunks of at least 64 KiB. When a request doesn't fit, a new chunk is
  // started and whatever was left in the old one goes unused. Chunks live as long as the Tx, so
  // returned pointers stay valid until it ends.
  if (n > chunk_left_) {
    size_t size = std::max<size_t>(n, 64 << 10);
    chunks_.emplace_back(new uint8_t[size]);
    chunk_ = chunks_.back().get();
    chunk_left_ = size;
  }
  uint8_t* p = chunk_;
  chunk_ += n;
  chunk_left_ -= n;
  return p;
}

Bytes Tx::Copy(Bytes b) {
  // Caller bytes are copied into Tx memory so that Put keeps working after the caller's buffer
  // goes away; empty input needs no storage.
  if (b.empty()) return {};
  uint8_t* p = Alloc(b.size());
  std::memcpy(p, b.data(), b.size());
  return {p, b.size()};
}

Node* Tx::NewNode(const kv::Frame& f, Node* parent) {
  Node& n = nodes_.emplace_back();
  n.leaf = f.leaf;
  n.parent = parent;
  n.pgid = f.pgid;
  // The overflow count is kept so the Node's old pages can be freed in full later.
  n.overflow = f.pgid ? Load32(f.page.data + 12) : 0;
  n.inodes.resize(f.count);
  for (size_t i = 0; i < f.count; ++i) {
    // The inodes start as views into the page; only later edits replace them with Tx-owned bytes.
    if (!Elem(f, i, &n.inodes[i])) return nullptr;
  }
  return &n;
}

Node* Tx::ChildNode(Node* parent, size_t i) {
  if (Node* c = parent->inodes[i].child) return c;
  uint64_t pgid = parent->inodes[i].pgid;
  PageView p;
  kv::Frame f;
  if (!Page(pgid, &p) || !MakeFrame(p, pgid, &f)) return nullptr;
  Node* n = NewNode(f, parent);
  // Caching the child in the parent inode makes later lookups and SpillNode use this Node instead
  // of the page.
  if (n) parent->inodes[i].child = n;
  return n;
}

void Tx::Free(uint64_t id, uint32_t overflow) {
  for (uint64_t i = id; i <= id + overflow; ++i) {
    // Freeing an id twice within one transaction, or an id outside the data pages, marks the Tx
    // damaged and stops at that id.
    if (i < 2 || i >= meta_.pgid || !freed_set_.insert(i).second) return Damage();
    freed_.push_back(i);
  }
}

void Tx::FreeBucket(kv::Bucket* b) {
  kv::Frame f;
  if (RootFrame(b, &f)) FreeFrame(b, f, 0);
}

void Tx::FreeFrame(kv::Bucket* b, const kv::Frame& f, int level) {
  if (level > kMaxTreeDepth) return Damage();
  if (f.node) {
    FreeNode(f.node);
    // Nested bucket trees are freed too, by opening each nested bucket through b and recursing.
    f.node->dead = true;  // gone with its bucket: nothing to rebalance or write
  } else if (f.pgid) {
    Free(f.pgid, Load32(f.page.data + 12));
  }
  // The loop stops early once damage is set, so a damaged tree isn't walked further.
  for (size_t i = 0; i < f.count && !damaged_; ++i) {
    if (!f.leaf) {
      kv::Frame c;
      if (ChildFrame(f, i, &c)) FreeFrame(b, c, level + 1);
      continue;
    }
    Inode e;
    if (!Elem(f, i, &e) || !(e.flags & kBucketLeafFlag)) continue;
    // A flagged entry whose bucket can't be opened counts as damage.
    if (kv::Bucket* nb = b->Nested(e.key)) FreeBucket(nb);
    else Damage();
  }
}

void Tx::MarkUnbalanced(Node* n) {
  // The flag keeps a Node from being queued more than once, however many deletes hit it.
  if (!n->unbalanced) {
    n->unbalanced = true;
    unbalanced_.push_back(n);
  }
}

// Merges a node that became small or empty with a sibling; see the split rule in SpillNode.
void Tx::Rebalance(Node* n) {
  // Nodes already freed with a bucket or merged away are skipped.
  if (n->dead || damaged_) return;
  n->unbalanced = false;
  const size_t min_keys = n->leaf ? 1 : 2;
  // Only Nodes of at most a quarter page, or with too few entries, get merged. With 4096-byte
  // pages that means 1024 bytes or less.
  if (NodeSize(n->inodes, n->leaf) > ps_ / 4 && n->inodes.size() >= min_keys) return;

  if (!n->parent) {
    // The child is pulled up into the root Node itself, so the bucket's root_node_ pointer stays
    // valid; grandchildren get their parent pointer moved to n.
    if (!n->leaf && n->inodes.size() == 1) {
      // A root branch with one child gives way to that child.
      Node* c = ChildNode(n, 0);
      if (!c) return;
      n->leaf = c->leaf;
      n->inodes = std::move(c->inodes);
      for (Inode& in : n->inodes) {
        if (in.child) in.child->parent = n;
      }
      FreeNode(c);
      c->dead = true;
      Rebalance(n);
    } else if (!n->leaf && n->inodes.empty()) {
      // An empty root branch becomes an empty leaf, which is the shape of an empty tree.
      n->leaf = true;
    }
    return;
  }

  Node* p = n->parent;
  size_t idx = 0;
  while (idx < p->inodes.size() && p->inodes[idx].child != n) ++idx;
  // A child missing from its parent's entries means the Node links are inconsistent.
  if (idx == p->inodes.size()) return Damage();

  if (n->inodes.empty()) {
    p->inodes.erase(p->inodes.begin() + static_cast<ptrdiff_t>(idx));
    FreeNode(n);
    n->dead = true;
    return Rebalance(p);
  }
  // A parent with a single child has no sibling to merge with, so the parent is handled instead.
  if (p->inodes.size() < 2) return Rebalance(p);

  // The first child takes in its right sibling; any other moves into its left sibling.
  size_t keep = idx == 0 ? 0 : idx - 1;
  size_t gone = keep + 1;
  Node* left = ChildNode(p, keep);
  Node* right = ChildNode(p, gone);
  if (!left || !right || left->leaf != right->leaf) return;
  // Grandchildren follow their entries into left, so later spills and rebalances find the right
  // parent.
  for (Inode& in : right->inodes) {
    if (in.child) in.child->parent = left;
    left->inodes.push_back(in);
  }
  right->inodes.clear();
  p->inodes.erase(p->inodes.begin() + static_cast<ptrdiff_t>(gone));
  FreeNode(right);
  right->dead = true;
  Rebalance(p);
}

// ---------------------------------------------------------------------------------------------
// Tx: commit

uint64_t Tx::Allocate(size_t n) {
  // The lowest run of n consecutive free ids, else fresh pages at the high water mark.
  auto& f = db_->free_ids_;
  // For example, with free ids [5,6,9,10,11], a request for 3 finds the run 9,10,11 and a request
  // for 2 finds 5,6. The chosen ids are removed from the shared list.
  size_t start = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i == 0 || f[i] != f[i - 1] + 1) start = i;
    if (i - start + 1 == n) {
      uint64_t id = f[start];
      f.erase(f.begin() + static_cast<ptrdiff_t>(start), f.begin() + static_cast<ptrdiff_t>(i + 1));
      return id;
    }
  }
  // Fresh pages come from the high water mark, which Commit later stores as the new pgid.
  uint64_t id = hwm_;
  hwm_ += n;
  return id;
}

uint64_t Tx::WritePage(std::span<const Inode> inodes, bool leaf) {
  size_t size = NodeSize(inodes, leaf);
  // Rounds up to whole pages. For example, 9000 bytes on 4096-byte pages take 3 pages, stored as 2
  // overflow pages.
  size_t pages = (size + ps_ - 1) / ps_;
  uint64_t id = Allocate(pages);
  // The buffer is zeroed, as EncodePage expects, and is kept until Db::Write writes it.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[pages * ps_]());
  EncodePage(buf.get(), id, inodes, leaf, static_cast<uint32_t>(pages - 1));
  dirty_.emplace_back(id, std::move(buf));
  dirty_sizes_.push_back(pages * ps_);
  return id;
}

// Writes node n (and the changed nodes below it) to new pages, split where too large.
// Returns the first key and page id of each page written for n.
std::vector<std::pair<Bytes, uint64_t>> Tx::SpillNode(Node* n) {
  // Changed children are written first; each may come back as several pages, and each page becomes
  // one branch entry keyed by its first key.
  if (!n->leaf) {
    std::vector<Inode> out;
    out.reserve(n->inodes.size());
    for (Inode& in : n->inodes) {
      if (!in.child) {
        out.push_back(in);
        continue;
      }
      for (auto& [key, id] : SpillNode(in.child)) out.push_back(Inode{.pgid = id, .key = key});
    }
    n->inodes = std::move(out);
  }
  FreeNode(n);
  // A pgid of 0 marks the Node as having no page of its own now.
  n->pgid = 0;

  // A node of a page or more with more than 4 entries is cut into parts of about half a page,
  // at least 2 entries each.
  std::vector<std::pair<Bytes, uint64_t>> result;
  const auto& in = n->inodes;
  size_t rest = NodeSize(in, n->leaf);
  size_t start = 0;
  for (;;) {
    size_t count = in.size() - start;
    // A page-sized node with many entries is cut into parts. With 4096-byte pages a part closes
    // once adding the next entry would pass 2048 bytes, so parts start with their first 2 entries
    // and at least 2 entries are left for the end.
    if (count <= 4 || rest < ps_) {
      std::span<const Inode> part(in.data() + start, count);
      // An empty node still gets a page, keyed by an empty key.
      result.emplace_back(count ? in[start].key : Bytes{}, WritePage(part, n->leaf));
      break;
    }
    size_t size = kPageHeaderSize, i = start;
    for (; i < in.size() - 2; ++i) {
      size_t e = InodeSize(in[i], n->leaf);
      if (i - start >= 2 && size + e > ps_ / 2) break;
      size += e;
    }
    result.emplace_back(in[start].key, WritePage(std::span<const Inode>(in.data() + start, i - start), n->leaf));
    // rest tracks the bytes still to be written, so the last part can be recognized as fitting one
    // page.
    rest -= size - kPageHeaderSize;
    start = i;
  }
  return result;
}

uint64_t Tx::SpillRoot(Node* root) {
  auto pages = SpillNode(root);
  // Each new branch above the split pages is spilled in turn until a single root page remains.
  while (pages.size() > 1) {
    Node& b = nodes_.emplace_back();
    b.leaf = false;
    for (auto& [key, id] : pages) b.inodes.push_back(Inode{.pgid = id, .key = key});
    pages = SpillNode(&b);
  }
  return pages[0].second;
}

Bytes Tx::InlineImage(const kv::Bucket& b) {
  const Node* r = b.root_node_;
  size_t size = kBucketHeaderSize + NodeSize(r->inodes, true);
  uint8_t* p = Alloc(size);
  std::memset(p, 0, size);
  // The header's root field stays 0 from the memset, which is what marks the bucket as inline; the
  // sequence goes at byte 8.
  Store64(p + 8, b.seq_);
  EncodePage(p + kBucketHeaderSize, 0, r->inodes, true, 0);
  return {p, size};
}

// Writes the changed nested buckets of b into b's own leaves; true when b changed.
bool Tx::SpillBucket(kv::Bucket* b) {
  for (auto& [name, child] : b->children_) {
    // Nested buckets are spilled depth first. A child with no root Node was never changed, and its
    // existing value in this bucket's leaf stays as it is.
    if (!SpillBucket(child.get()) || damaged_) continue;
    Node* r = child->root_node_;
    // A child is stored inline only when it is one leaf of at most a quarter page holding no
    // nested buckets.
    bool small = r->leaf && NodeSize(r->inodes, true) <= ps_ / 4 &&
                 std::none_of(r->inodes.begin(), r->inodes.end(),
                              [](const Inode& in) { return in.flags & kBucketLeafFlag; });
    Bytes value;
    if (small) {
      FreeNode(r);
      r->pgid = 0;
      value = InlineImage(*child);
    } else {
      uint8_t* h = Alloc(kBucketHeaderSize);
      Store64(h, SpillRoot(r));
      Store64(h + 8, child->seq_);
      value = {h, kBucketHeaderSize};
    }
    kv::Cursor c(b);
    Inode e;
    // The child's entry is updated through a cursor, and Materialize turns this bucket's path into
    // Nodes. That is why a changed child always leaves this bucket with a root Node.
    if (!c.Locate(name) || !c.Found(name, &e)) {
      Damage();
      continue;
    }
    Node* leaf = c.Materialize();
    if (leaf) leaf->inodes[c.stack_.back().index].value = value;
  }
  return b->root_node_ != nullptr;
}

Status Tx::Commit() {
  if (damaged_) return DamageError();
  // Merging first lets SpillNode write fewer, fuller pages.
  for (size_t i = 0; i < unbalanced_.size(); ++i) {
    if (unbalanced_[i]->unbalanced) Rebalance(unbalanced_[i]);
  }
  hwm_ = meta_.pgid;
  // Allocate takes ids out of the shared free list as it goes, so a failed commit puts the saved
  // list back.
  std::vector<uint64_t> saved_free = db_->free_ids_;
  auto fail = [&](Error e) -> Status {
    db_->free_ids_ = std::move(saved_free);
    return e;
  };

  Meta m = meta_;
  m.txid = meta_.txid + 1;
  // Nested buckets must be written before the root, since their new values land in root-bucket
  // leaves that are written next.
  SpillBucket(root_.get());
  if (root_->root_node_ && !damaged_) m.root = SpillRoot(root_->root_node_);
  m.sequence = root_->seq_;

  // The old freelist page goes; the new one lists every free and pending id, this
  // transaction's included (after a restart nothing is pending any more).
  if (meta_.freelist != kNoFreelist) {
    PageView p;
    // The old freelist page joins this commit's freed pages.
    if (Page(meta_.freelist, &p)) Free(meta_.freelist, Load32(p.data + 12));
  }
  if (damaged_) return fail(DamageError());
  // This count is an upper bound: allocating the freelist pages below removes ids from free_ids_.
  // For example, 70000 ids need the extra 8-byte count field.
  size_t count = db_->free_ids_.size() + freed_.size();
  for (auto& [txid, ids] : db_->pending_) count += ids.size();
  size_t size = kPageHeaderSize + 8 * count + (count >= 0xFFFF ? 8 : 0);
  size_t pages = (size + ps_ - 1) / ps_;
  m.freelist = Allocate(pages);
  std::vector<uint64_t> ids = db_->free_ids_;
  ids.insert(ids.end(), freed_.begin(), freed_.end());
  // Pending ids are written as free because after a restart no reader holds old snapshots.
  for (auto& [txid, p] : db_->pending_) ids.insert(ids.end(), p.begin(), p.end());
  std::sort(ids.begin(), ids.end());
  std::unique_ptr<uint8_t[]> buf(new uint8_t[pages * ps_]());
  Store64(buf.get(), m.freelist);
  Store16(buf.get() + 8, kFreelistPage);
  Store32(buf.get() + 12, static_cast<uint32_t>(pages - 1));
  uint8_t* out = buf.get() + kPageHeaderSize;
  if (ids.size() >= 0xFFFF) {
    Store16(buf.get() + 10, 0xFFFF);
    Store64(out, ids.size());
    out += 8;
  } else {
    Store16(buf.get() + 10, static_cast<uint16_t>(ids.size()));
  }
  for (size_t i = 0; i < ids.size(); ++i) Store64(out + 8 * i, ids[i]);
  dirty_.emplace_back(m.freelist, std::move(buf));
  dirty_sizes_.push_back(pages * ps_);
  // Set after every allocation, including the freelist's, so the meta covers all new pages.
  m.pgid = hwm_;

  if (Status s = db_->Write(*this, m); !s) return fail(s.error());
  // Freed pages stay unusable in memory until ReleasePending finds no reader on an older snapshot.
  if (!freed_.empty()) db_->pending_[m.txid] = std::move(freed_);
  std::lock_guard lk(db_->state_mu_);
  // Publishing under state_mu_ means each new Tx sees either the old meta or the new one.
  db_->meta_ = m;
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Cursor

bool Cursor::DescendFirst() {
  Tx* tx = b_->tx_;
  // Follows the current index at the top frame, then index 0 in every frame below it, down to a
  // leaf.
  while (!stack_.back().leaf) {
    const kv::Frame t = stack_.back();
    if (t.count == 0 || stack_.size() > kMaxTreeDepth) return tx->Damage(), false;
    kv::Frame c;
    if (!tx->ChildFrame(t, t.index, &c)) return false;
    c.index = 0;
    stack_.push_back(c);
  }
  return true;
}

bool Cursor::DescendLast() {
  Tx* tx = b_->tx_;
  for (;;) {
    kv::Frame& t = stack_.back();
    if (t.leaf) {
      // The leaf index is set past the end, and Backward steps it back to the last entry.
      t.index = t.count;
      return true;
    }
    if (t.count == 0 || stack_.size() > kMaxTreeDepth) return tx->Damage(), false;
    kv::Frame c;
    if (!tx->ChildFrame(t, t.index, &c)) return false;
    c.index = c.count ? c.count - 1 : 0;
    stack_.push_back(c);
  }
}

std::optional<Entry> Cursor::Current() {
  const kv::Frame& t = stack_.back();
  Inode e;
  if (!b_->tx_->Elem(t, t.index, &e)) return std::nullopt;
  bool bucket = e.flags & kBucketLeafFlag;
  // Bucket entries return an empty value with the bucket flag set, so callers don't see the raw
  // header bytes.
  return Entry{.key = e.key, .value = bucket ? Bytes{} : e.value, .bucket = bucket};
}

std::optional<Entry> Cursor::Forward() {
  for (;;) {
    if (stack_.empty()) return std::nullopt;
    const kv::Frame& t = stack_.back();
    if (t.index < t.count) return Current();
    // When the leaf is exhausted, the cursor moves up to the deepest ancestor that has a later
    // child, advances it, and descends; the loop repeats if that leaf is empty too.
    size_t d = stack_.size() - 1;
    while (d > 0 && stack_[d - 1].index + 1 >= stack_[d - 1].count) --d;
    if (d == 0) return std::nullopt;
    stack_.resize(d);
    stack_.back().index++;
    if (!DescendFirst()) return std::nullopt;
  }
}

std::optional<Entry> Cursor::Backward() {
  for (;;) {
    if (stack_.empty()) return std::nullopt;
    kv::Frame& t = stack_.back();
    if (t.count > 0 && t.index > 0) {
      // min covers an index left past the end by Last or Locate, so the step lands on the last
      // entry.
      t.index = std::min(t.index, t.count) - 1;
      return Current();
    }
    size_t d = stack_.size() - 1;
    while (d > 0 && stack_[d - 1].index == 0) --d;
    if (d == 0) return std::nullopt;
    stack_.resize(d);
    stack_.back().index--;
    if (!DescendLast()) return std::nullopt;
  }
}

std::optional<Entry> Cursor::First() {
  stack_.clear();
  kv::Frame f;
  if (!b_->tx_->RootFrame(b_, &f)) return std::nullopt;
  stack_.push_back(f);
  if (!DescendFirst()) return std::nullopt;
  // Forward also handles an empty tree by returning nullopt.
  return Forward();
}

std::optional<Entry> Cursor::Last() {
  stack_.clear();
  kv::Frame f;
  if (!b_->tx_->RootFrame(b_, &f)) return std::nullopt;
  f.index = f.leaf ? f.count : (f.count ? f.count - 1 : 0);
  stack_.push_back(f);
  if (!DescendLast()) return std::nullopt;
  return Backward();
}

std::optional<Entry> Cursor::Next() {
  if (stack_.empty()) return std::nullopt;
  kv::Frame& t = stack_.back();
  // An index already past the end isn't advanced again; Forward moves to the next leaf.
  if (t.index < t.count) t.index++;
  return Forward();
}

// Stepping back from a position means the entry before that index. After Seek, for example, this
// returns the greatest key below the sought key.
std::optional<Entry> Cursor::Prev() { return Backward(); }

std::optional<Entry> Cursor::Seek(Bytes key) {
  if (!Locate(key)) return std::nullopt;
  return Forward();
}

// Leaves the cursor at the position where key is or would be inserted, which Put and
// CreateBucketIfNotExists rely on.
bool Cursor::Locate(Bytes key) {
  Tx* tx = b_->tx_;
  stack_.clear();
  kv::Frame f;
  if (!tx->RootFrame(b_, &f)) return false;
  for (;;) {
    if (stack_.size() > kMaxTreeDepth) return tx->Damage(), false;
    size_t lo = 0, hi = f.count;
    Inode e;
    if (f.leaf) {
      while (lo < hi) {  // first key not below key
        size_t mid = (lo + hi) / 2;
        if (!tx->Elem(f, mid, &e)) return false;
        if (CompareKeys(e.key, key) < 0) lo = mid + 1;
        else hi = mid;
      }
      f.index = lo;
      stack_.push_back(f);
      return true;
    }
    if (f.count == 0) return tx->Damage(), false;
    // For example, with branch keys [b,f,k] and the key g, lo ends at 2 and the cursor follows
    // child 1, whose first key is f. A key below b goes to child 0.
    while (lo < hi) {  // first key above key; the child before it holds key
      size_t mid = (lo + hi) / 2;
      if (!tx->Elem(f, mid, &e)) return false;
      if (CompareKeys(e.key, key) <= 0) lo = mid + 1;
      else hi = mid;
    }
    f.index = lo ? lo - 1 : 0;
    stack_.push_back(f);
    kv::Frame c;
    if (!tx->ChildFrame(stack_.back(), f.index, &c)) return false;
    f = c;
  }
}

bool Cursor::Found(Bytes key, Inode* e) {
  const kv::Frame& t = stack_.back();
  // A cursor positioned past the last entry finds nothing.
  return t.index < t.count && b_->tx_->Elem(t, t.index, e) && CompareKeys(e->key, key) == 0;
}

Node* Cursor::Materialize() {
  Tx* tx = b_->tx_;
  Node* parent = nullptr;
  // Materialization goes top down, so each new Node is linked into its parent's entry and the root
  // Node is attached to the bucket. Frame indices stay valid because a new Node's inodes mirror
  // the page entries one for one.
  for (size_t d = 0; d < stack_.size(); ++d) {
    kv::Frame& f = stack_[d];
    if (!f.node) {
      Node* n = tx->NewNode(f, parent);
      if (!n) return nullptr;
      if (d == 0) b_->root_node_ = n;
      else parent->inodes[stack_[d - 1].index].child = n;
      f.node = n;
    }
    parent = f.node;
  }
  return parent;
}

// ---------------------------------------------------------------------------------------------
// Bucket

Status Bucket::Writable() const {
  if (!tx_->writable_) return Error("transaction not writable");
  return Ok();
}

Bucket* Bucket::Open(Bytes name, Bytes value) {
  // A bucket value holds an 8-byte root id and an 8-byte sequence, followed by the inline page
  // image when the root is 0.
  if (value.size() < kBucketHeaderSize) return tx_->Damage(), nullptr;
  uint64_t root = Load64(value.data());
  PageView ip;
  if (root == 0) ip = {value.data() + kBucketHeaderSize, value.size() - kBucketHeaderSize};
  std::unique_ptr<Bucket> b(new Bucket(tx_, root, Load64(value.data() + 8), ip));
  Bucket* raw = b.get();
  // Opened buckets are cached by name for the life of the Tx, so later lookups return the same
  // object along with its changes.
  children_[std::vector<uint8_t>(name.begin(), name.end())] = std::move(b);
  return raw;
}

Bucket* Bucket::Nested(Bytes name) {
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  kv::Cursor c(this);
  Inode e;
  if (!c.Locate(name) || !c.Found(name, &e) || !(e.flags & kBucketLeafFlag)) return nullptr;
  return Open(name, e.value);
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(Bytes name) {
  if (Status s = Writable(); !s) return s.error();
  if (name.empty()) return Error("bucket name required");
  if (name.size() > kMaxKeySize) return Error("key too large");
  // A bucket already opened in this Tx is returned without searching the tree.
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  kv::Cursor c(this);
  Inode e;
  if (!c.Locate(name)) return DamageError();
  if (c.Found(name, &e)) {
    if (!(e.flags & kBucketLeafFlag)) return Error("incompatible value");
    if (Bucket* b = Open(name, e.value)) return b;
    return DamageError();
  }
  Node* n = c.Materialize();
  if (!n) return DamageError();
  // A new bucket starts inline and empty: its header and an empty leaf page image.
  uint8_t* v = tx_->Alloc(kBucketHeaderSize + kPageHeaderSize);
  std::memset(v, 0, kBucketHeaderSize + kPageHeaderSize);
  Store16(v + kBucketHeaderSize + 8, kLeafPage);
  Bytes value(v, kBucketHeaderSize + kPageHeaderSize);
  Inode in{.flags = kBucketLeafFlag, .key = tx_->Copy(name), .value = value};
  // Inserting at the cursor index keeps the leaf's keys sorted.
  n->inodes.insert(n->inodes.begin() + static_cast<ptrdiff_t>(c.stack_.back().index), in);
  return Open(in.key, value);
}

Status Bucket::DeleteBucket(Bytes name) {
  if (Status s = Writable(); !s) return s;
  kv::Cursor c(this);
  Inode e;
  if (!c.Locate(name)) return DamageError();
  // A missing entry is reported as damage if the lookup itself met damage, and as not found
  // otherwise.
  if (!c.Found(name, &e)) return tx_->damaged_ ? Status(DamageError()) : Status(Error("bucket not found"));
  if (!(e.flags & kBucketLeafFlag)) return Error("incompatible value");
  Bucket* child = Nested(name);
  if (!child) return DamageError();
  // Frees the child's pages and those of every bucket nested inside it.
  tx_->FreeBucket(child);
  if (tx_->damaged_) return DamageError();
  auto it = children_.find(name);
  // The child object moves to graveyard_ and lives until the Tx ends, rather than being destroyed
  // here.
  tx_->graveyard_.push_back(std::move(it->second));
  children_.erase(it);
  if (!c.Locate(name) || !c.Found(name, &e)) return DamageError();
  Node* n = c.Materialize();
  if (!n) return DamageError();
  n->inodes.erase(n->inodes.begin() + static_cast<ptrdiff_t>(c.stack_.back().index));
  tx_->MarkUnbalanced(n);
  return Ok();
}

std::optional<Bytes> Bucket::Get(Bytes key) {
  kv::Cursor c(this);
  Inode e;
  // Bucket entries give nullopt, the same result as a missing key. A returned value is a view into
  // the mapping or into Tx memory.
  if (!c.Locate(key) || !c.Found(key, &e) || (e.flags & kBucketLeafFlag)) return std::nullopt;
  return e.value;
}

Status Bucket::Put(Bytes key, Bytes value) {
  if (Status s = Writable(); !s) return s;
  if (key.empty()) return Error("key required");
  if (key.size() > kMaxKeySize) return Error("key too large");
  if (value.size() > kMaxValueSize) return Error("value too large");
  kv::Cursor c(this);
  Inode e;
  if (!c.Locate(key)) return DamageError();
  bool found = c.Found(key, &e);
  if (found && (e.flags & kBucketLeafFlag)) return Error("incompatible value");
  // Found can fail because of damage rather than a missing key, which must not lead to an insert.
  if (tx_->damaged_) return DamageError();
  Node* n = c.Materialize();
  if (!n) return DamageError();
  size_t idx = c.stack_.back().index;
  if (found) {
    // Replacing keeps the entry's position and flags, so the leaf order is unchanged.
    n->inodes[idx].value = tx_->Copy(value);
  } else {
    Inode in{.key = tx_->Copy(key), .value = tx_->Copy(value)};
    n->inodes.insert(n->inodes.begin() + static_cast<ptrdiff_t>(idx), in);
  }
  return Ok();
}

Status Bucket::Delete(Bytes key) {
  if (Status s = Writable(); !s) return s;
  kv::Cursor c(this);
  Inode e;
  if (!c.Locate(key)) return DamageError();
  // A missing key isn't an error; it fails only when the lookup met damage.
  if (!c.Found(key, &e)) return tx_->damage();
  if (e.flags & kBucketLeafFlag) return Error("incompatible value");
  Node* n = c.Materialize();
  if (!n) return DamageError();
  n->inodes.erase(n->inodes.begin() + static_cast<ptrdiff_t>(c.stack_.back().index));
  // Queued so that Commit can merge this leaf if it became small or empty.
  tx_->MarkUnbalanced(n);
  return Ok();
}

Status Bucket::ForEach(const std::function<Status(Bytes, std::optional<Bytes>)>& fn) {
  kv::Cursor c(this);
  for (auto e = c.First(); e; e = c.Next()) {
    std::optional<Bytes> v;
    // Nested buckets are passed with no value so callers can tell them apart from plain keys.
    if (!e->bucket) v = e->value;
    if (Status s = fn(e->key, v); !s) return s;
  }
  // The cursor also stops on damage, so the final check tells damage apart from reaching the end.
  return tx_->damage();
}

Status Bucket::ForEachBucket(const std::function<Status(Bytes, Bucket&)>& fn) {
  kv::Cursor c(this);
  for (auto e = c.First(); e; e = c.Next()) {
    if (!e->bucket) continue;
    Bucket* b = Nested(e->key);
    if (!b) return DamageError();
    if (Status s = fn(e->key, *b); !s) return s;
  }
  return tx_->damage();
}

Node* Bucket::MaterializeRoot() {
  if (root_node_) return root_node_;
  kv::Cursor c(this);
  kv::Frame f;
  if (!tx_->RootFrame(this, &f)) return nullptr;
  c.stack_.push_back(f);
  return c.Materialize();
}

Status Bucket::SetSequence(uint64_t seq) {
  if (Status s = Writable(); !s) return s;
  // Without a root Node, SpillBucket would treat the bucket as unchanged and the new sequence
  // would be lost.
  if (!MaterializeRoot()) return DamageError();  // the bucket is written anew at commit
  seq_ = seq;
  return Ok();
}

Result<uint64_t> Bucket::NextSequence() {
  // Returns the sequence after incrementing; starting from 0, the first call gives 1.
  if (Status s = SetSequence(seq_ + 1); !s) return s.error();
  return seq_;
}

}  // namespace ferncask::kv
