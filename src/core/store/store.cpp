/*
 * Creates, stores and loads the node's identity and its web certificates. InitStore runs
 * CreateAndLoad in one update transaction. Each value is read from the server bucket or generated
 * and put there through GetOrCreate, then checked and copied into the process-wide `loaded`. PEM
 * and PKCS#12 files for the user are only collected; after the commit they are written atomically,
 * and a newly issued server certificate is stored by a deferred thread. The server key pair is
 * kept apart under serverMu and swapped as a shared_ptr, so GenerateWebServerCert can replace it
 * while readers keep the old pair.
 */
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/crypto/cert.h"
#include "core/crypto/crypto.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/util/util.h"

namespace ferncask::core::store {
namespace {

// The peer id is this many random bytes.
constexpr size_t kPeerIdSize = 64;

// The loaded values. They are written by InitStore before any other activity starts; only the
// server certificate changes later, under its own lock.
struct Loaded {
  Bytes peerId;
  KeyAndCert ca;
  KeyAndCert client;
  Bytes vapidPrivate, vapidPublic;
  std::string vapidBase64;
};
Loaded loaded;
std::mutex serverMu;
std::shared_ptr<const KeyAndCert> serverPair;
// Kept apart so that IssueServerCert can find the key before any certificate pairs with it.
Bytes serverKey;  // the key alone, until its certificate is issued

std::mutex deferredMu;
// These threads are never detached; WaitForDeferredStores joins them.
std::vector<std::thread> deferred;

Status ErrnoError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// Writes a file that does not exist yet, with permissions 0600: first into a temporary file
// that is synced and then renamed, so that a crash never leaves half a file under the name.
Status WriteNewFile(const std::string& path, std::span<const uint8_t> content) {
  // A fixed temporary name: O_TRUNC empties a leftover from an earlier crash. rename replaces any
  // file at path, so callers check FileExists first.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried; a short write continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status st = ErrnoError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return st;
    }
    done += size_t(n);
  }
  // Syncing before rename keeps the final name from pointing at unwritten data after a crash.
  if (::fsync(fd) != 0) {
    Status st = ErrnoError("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The stored value under `key`, creating it with `make` (after logging `message`) when absent.
// An empty stored value counts as present.
Result<Bytes> GetOrCreate(kv::Bucket& server, db::Name key, std::string_view message,
                          const std::function<Result<Bytes>()>& make) {
  // Any stored value is returned as it is, without calling `make`.
  if (auto value = server.Get(key)) return Bytes(value->begin(), value->end());
  log::Info(message);
  auto made = make();
  if (!made) return made.error();
  // The new value is put in the caller's transaction, so an aborted transaction discards it.
  if (auto st = server.Put(key, *made); !st) return st.error();
  return made;
}

std::string ShortIdOf(const Bytes& peerId) {
  // Two bytes give four hex digits; a shorter id gives an empty string.
  if (peerId.size() < 2) return "";
  return util::HexEncode(std::span(peerId).first(2));
}

std::vector<std::string> ServerAddresses() {
  config::Config c = config::Active().Get();
  // All four addresses, in this order, whether set or empty.
  return {c.Ipv4Public, c.Ipv4Private, c.Ipv6Public, c.Ipv6Private};
}

// Issues and loads a server certificate; returns it for storing.
Result<Bytes> IssueServerCert() {
  Bytes key;
  {
    // The key is copied under the lock, and issuing runs outside it, so the slow signing does not
    // block WebServer readers.
    std::lock_guard lock(serverMu);
    key = serverKey;
  }
  if (key.empty() || loaded.ca.key.empty() || loaded.ca.cert.empty()) {
    return Error("required var is nil");
  }
  log::Info("generating web server cert signed by CA");
  auto cert = crypto::IssueServerCert(loaded.ca.key, loaded.ca.cert, key,
                                      "Ferncask server " + ShortIdOf(loaded.peerId), ServerAddresses());
  if (!cert) return cert.error();
  if (auto st = crypto::CheckCertificate(*cert); !st) return st.error();
  std::lock_guard lock(serverMu);
  // Readers already holding the old pair keep it until they drop their shared_ptr.
  serverPair = std::make_shared<const KeyAndCert>(KeyAndCert{key, *cert});
  return cert;
}

void StoreServerCertLater(Bytes cert) {
  std::lock_guard lock(deferredMu);
  // The thread starts at once, with its own copy of the certificate, and writes in a transaction
  // of its own.
  deferred.emplace_back([cert = std::move(cert)] {
    kv::Db* store = db::Store();
    if (store == nullptr) return;
    // Nobody waits for the result: a failure means the certificate is issued again at the
    // next start.
    (void)store->Update([&](kv::Tx& tx) -> Status {
      kv::Bucket* bucket = tx.Bucket(db::kServerBucket);
      if (bucket == nullptr) return Error("bucket path reached nil segment");
      return bucket->Put(db::kWebServerCertKey, cert);
    });
  });
}

struct FileToWrite {
  std::string path;
  Bytes content;
};

// Steps 1 to 10 inside one update transaction. Files for the user are collected, not written:
// they are written once the keys they hold are committed, so that a failed start never leaves a
// file that matches no stored key.
Status CreateAndLoad(kv::Tx& tx, const InitOptions& options, std::vector<FileToWrite>& files,
                     bool& serverCertIssued) {
  kv::Bucket* server = tx.Bucket(db::kServerBucket);
  if (server == nullptr) return Error("bucket path reached nil segment");
  // One generator is used for the CA, server and client keys, each with options.rsaBits.
  const auto rsaKey = [&] { return crypto::GenerateRsaKey(options.rsaBits); };

  auto peerId = GetOrCreate(*server, db::kPeerIdKey, "generating peer ID",
                            [] { return crypto::RandomBytes(kPeerIdSize); });
  if (!peerId) return peerId.error();
  // `loaded` is filled step by step inside the transaction, before the commit.
  loaded.peerId = *peerId;
  const std::string shortId = ShortIdOf(loaded.peerId);

  auto caKey = GetOrCreate(*server, db::kWebCaKeyKey, "generating web CA RSA key pair", rsaKey);
  if (!caKey) return caKey.error();
  if (auto st = crypto::CheckRsaKey(*caKey); !st) return st;
  loaded.ca.key = *caKey;

  auto caCert = GetOrCreate(*server, db::kWebCaCertKey, "generating web CA cert",
                            [&] { return crypto::IssueCaCert(loaded.ca.key, "Ferncask CA " + shortId); });
  if (!caCert) return caCert.error();
  if (auto st = crypto::CheckCertificate(*caCert); !st) return st;
  loaded.ca.cert = *caCert;

  auto caPath = datadir::Path({"certificate-authority.pem"});
  if (!caPath) return caPath.error();
  // The file is written only when absent; an existing file is not compared with the stored
  // certificate.
  if (!FileExists(*caPath)) {
    auto pem = crypto::CertificatePem(loaded.ca.cert);
    if (!pem) return pem.error();
    files.push_back({*caPath, Bytes(pem->begin(), pem->end())});
  }

  auto serverKeyValue = GetOrCreate(*server, db::kWebServerKeyKey, "generating web server RSA key pair", rsaKey);
  if (!serverKeyValue) return serverKeyValue.error();
  if (auto st = crypto::CheckRsaKey(*serverKeyValue); !st) return st;
  {
    std::lock_guard lock(serverMu);
    serverKey = *serverKeyValue;
    // Cleared so that a pair from an earlier attempt is never served with this key.
    serverPair.reset();
  }

  if (auto cert = server->Get(db::kWebServerCertKey)) {
    Bytes der(cert->begin(), cert->end());
    if (auto st = crypto::CheckCertificate(der); !st) return st;
    std::lock_guard lock(serverMu);
    // A stored certificate is reused as it is, with whatever addresses it was issued for.
    serverPair = std::make_shared<const KeyAndCert>(KeyAndCert{serverKey, der});
  } else {
    auto issued = IssueServerCert();
    if (!issued) return issued.error();
    // The new certificate is not put in this transaction; after the commit, InitStore hands it to
    // a deferred store.
    serverCertIssued = true;
  }

  auto clientKey = GetOrCreate(*server, db::kWebClientKeyKey, "generating web client RSA key pair", rsaKey);
  if (!clientKey) return clientKey.error();
  if (auto st = crypto::CheckRsaKey(*clientKey); !st) return st;
  loaded.client.key = *clientKey;

  auto clientCert = GetOrCreate(*server, db::kWebClientCertKey, "generating web client cert signed by CA", [&] {
    return crypto::IssueClientCert(loaded.ca.key, loaded.ca.cert, loaded.client.key,
                                   "Ferncask client " + shortId);
  });
  if (!clientCert) return clientCert.error();
  if (auto st = crypto::CheckCertificate(*clientCert); !st) return st;
  loaded.client.cert = *clientCert;

  auto p12Path = datadir::Path({"client-certificate.p12"});
  if (!p12Path) return p12Path.error();
  if (!FileExists(*p12Path)) {
    auto p12 = crypto::ClientPkcs12(loaded.client.key, loaded.client.cert);
    if (!p12) return p12.error();
    files.push_back({*p12Path, *p12});
  }

  auto vapid = GetOrCreate(*server, db::kVapidKeyKey, "generating VAPID ECDSA-P256 key pair",
                           [] { return crypto::GenerateP256Key(); });
  if (!vapid) return vapid.error();
  // The public point is derived from the private key at each start and is not stored.
  auto vapidPublic = crypto::P256PublicPoint(*vapid);
  if (!vapidPublic) return vapidPublic.error();
  loaded.vapidPrivate = *vapid;
  loaded.vapidPublic = *vapidPublic;
  loaded.vapidBase64 = crypto::Base64UrlEncode(loaded.vapidPublic);
  return Ok();
}

}  // namespace

Status InitStore(const InitOptions& options) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  std::vector<FileToWrite> files;
  bool serverCertIssued = false;
  auto st = store->Update([&](kv::Tx& tx) {
    // Reset on every run of the closure, so a run starts with no files or flag left from an
    // earlier one.
    files.clear();
    serverCertIssued = false;
    return CreateAndLoad(tx, options, files, serverCertIssued);
  });
  if (!st) return st;
  if (serverCertIssued) {
    std::shared_ptr<const KeyAndCert> current = WebServer();
    // Stores the pair that is current now, if there is one.
    if (current) StoreServerCertLater(current->cert);
  }
  for (const FileToWrite& f : files) {
    // Stops at the first file that fails; the database transaction has already committed.
    if (auto written = WriteNewFile(f.path, f.content); !written) return written;
  }

  auto downloads = datadir::Path({"downloads"});
  if (!downloads) return downloads.error();
  // The folder is created with 0700; a folder that already exists is accepted.
  if (::mkdir(downloads->c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", *downloads);
  return Ok();
}

Status GenerateWebServerCert() {
  auto cert = IssueServerCert();
  if (!cert) return cert.error();
  // Returns before the certificate is stored. The new pair is already the one WebServer returns.
  StoreServerCertLater(std::move(*cert));
  return Ok();
}

void WaitForDeferredStores() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(deferredMu);
    // Swapping under the lock lets new deferred stores start while these are joined; those stay
    // for a later call.
    running.swap(deferred);
  }
  for (auto& t : running) t.join();
}

const Bytes& PeerId() { return loaded.peerId; }
std::string ShortId() { return ShortIdOf(loaded.peerId); }
// Returns a copy of the pair.
KeyAndCert WebCa() { return loaded.ca; }
std::shared_ptr<const KeyAndCert> WebServer() {
  std::lock_guard lock(serverMu);
  return serverPair;
}
KeyAndCert WebClient() { return loaded.client; }
const Bytes& VapidPrivateKey() { return loaded.vapidPrivate; }
const Bytes& VapidPublicKey() { return loaded.vapidPublic; }
const std::string& VapidPublicKeyBase64() { return loaded.vapidBase64; }

}  // namespace ferncask::core::store
