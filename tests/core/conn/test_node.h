#pragma once
// Test nodes for the peer network: data directories with an identity (small RSA keys), a key
// pair, and helpers that store peers and candidates in the node whose database is open.
//
// The database, the loaded identity and the data directory are process-wide, so one process
// holds one open node at a time. Tests that need two live nodes fork the second one before
// they start any thread (see ForkNode).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/conn/stream.h"
#include "core/crypto/crypto.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/store/store.h"
#include "core/task/task.h"
#include "types/stored.h"

namespace ferncask::testnode {

namespace db = core::db;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-net-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Opens the node of `dir` as the process's node (identity created when missing).
inline Status OpenNode(const std::string& dir) {
  core::datadir::SetDataDir(dir);
  if (auto st = db::InitDb(); !st) return st;
  if (auto st = core::store::InitStore({.rsaBits = 2048}); !st) return st;
  core::store::WaitForDeferredStores();
  return Ok();
}

inline void CloseNode() {
  core::store::WaitForDeferredStores();
  db::CloseDb();
}

// The key pairs of the open node, oldest first.
inline std::vector<types::Ed25519KeyPair> KeyPairs() {
  std::vector<types::Ed25519KeyPair> pairs;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kKeyPairsBucket)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> v) {
      types::Ed25519KeyPair pair;
      if (v && types::Decode(*v, pair)) pairs.push_back(pair);
      return Ok();
    });
  });
  return pairs;
}

struct Identity {
  std::string dir;
  Bytes peerId;
  Bytes publicKey;  // of its newest key pair; empty when made without one
};

// Gives `dir` an identity and, unless told otherwise, one key pair; leaves it closed.
inline Identity PrepareNode(const std::string& dir, bool withKeyPair = true) {
  Identity id{dir, {}, {}};
  if (!OpenNode(dir)) return id;
  id.peerId = core::store::PeerId();
  if (withKeyPair && core::task::AsymmetricKeyPairs()) id.publicKey = KeyPairs().back().PublicKey;
  CloseNode();
  return id;
}

template <types::Record R>
Status Put(std::initializer_list<db::Name> path, db::Name key, const R& record) {
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, path);
    if (!bucket) return bucket.error();
    return (*bucket)->Put(key, types::Encode(record));
  });
}

// Stores a peer with its network record, as a handshake would (without the room).
inline Status PutPeer(const Bytes& peerId, const types::PeerNet& net) {
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    auto peer = tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(peerId);
    if (!peer) return peer.error();
    if (auto st = (*peer)->Put(db::kPeerMetaKey, types::Encode(types::PeerMeta{.Name = "p"})); !st) {
      return st;
    }
    return (*peer)->Put(db::kPeerNetKey, types::Encode(net));
  });
}

inline Status PutCandidate(const types::Candidate& candidate) {
  return Put({db::kCandidatesBucket}, candidate.PublicKey, candidate);
}

// Reads a record of the open node; false when absent or undecodable.
template <types::Record R>
bool Get(std::initializer_list<db::Name> path, db::Name key, R& out) {
  bool found = false;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, path);
    if (!bucket) return Ok();
    auto value = (*bucket)->Get(key);
    found = value && types::Decode(*value, out);
    return Ok();
  });
  return found;
}

// Keys of the entries (or nested buckets) under `path`.
inline std::vector<Bytes> Keys(std::initializer_list<db::Name> path) {
  std::vector<Bytes> keys;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    auto bucket = db::BucketPath(tx, path);
    if (!bucket) return Ok();
    return (*bucket)->ForEach([&](kv::Bytes k, std::optional<kv::Bytes>) {
      keys.emplace_back(k.begin(), k.end());
      return Ok();
    });
  });
  return keys;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second node in a child process, forked while the parent runs no thread. The child runs
// `body` on the node of `dir` (opened for it) and exits with its result: 0 for success. The
// parent talks to it through the pipe: the child's `body` gets a descriptor that reads EOF
// when the parent calls Release().
class ForkNode {
 public:
  ForkNode(const std::string& dir, std::function<int(int releaseFd)> body) {
    int release[2];
    if (pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(release[1]);
      int rc = 10;
      if (OpenNode(dir)) {
        rc = body(release[0]);
        CloseNode();
      }
      _exit(rc);
    }
    close(release[0]);
    releaseFd_ = release[1];
  }
  ~ForkNode() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (releaseFd_ >= 0) close(releaseFd_);
  }
  bool started() const { return pid_ > 0; }
  void Release() {
    if (releaseFd_ >= 0) close(releaseFd_);
    releaseFd_ = -1;
  }
  // Releases the child and returns its exit status (-1 when it did not exit normally).
  int Finish() {
    Release();
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool reaped_ = false;
};

// Blocks until the parent releases the child.
inline void AwaitRelease(int releaseFd) {
  char c;
  while (read(releaseFd, &c, 1) > 0) {
  }
}

}  // namespace ferncask::testnode
