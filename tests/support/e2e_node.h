#pragma once
// Real nodes for end-to-end tests and benchmarks: `ferncask` processes on free loopback ports,
// each with its own data directory, and a web app client that talks to a node exactly as a
// browser does: the web parcel protocol over a TLS WebSocket with the node's client certificate.

#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/cert.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "types/web_parcel.h"

extern char** environ;

namespace ferncask::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

inline bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// What a browser of the node holds: the CA to trust and the client certificate with its key.
struct ClientIdentity {
  std::string caPem;
  Bytes clientCert;  // DER
  Bytes clientKey;   // DER, PKCS#1
};

// One node: a data directory prepared in this process (identity with small RSA keys, so tests
// stay fast), then served by a real `ferncask` process that can be stopped and started again.
class NodeProcess {
 public:
  explicit NodeProcess(std::string name) : name_(std::move(name)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("ferncask-e2e-" + name_ + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    netPort_ = FreePort();
    webPort_ = FreePort();
    // The identity is made here, in this process, before the node runs.
    core::datadir::SetDataDir(dir_);
    if (!core::db::InitDb() || !core::store::InitStore({.rsaBits = 2048})) return;
    core::store::WaitForDeferredStores();
    peerId_ = core::store::PeerId();
    auto ca = core::crypto::CertificatePem(core::store::WebCa().cert);
    if (ca) identity_.caPem = *ca;
    identity_.clientCert = core::store::WebClient().cert;
    identity_.clientKey = core::store::WebClient().key;
    core::db::CloseDb();
    prepared_ = !identity_.caPem.empty();
  }
  ~NodeProcess() {
    Stop();
    std::error_code ec;
    if (!dir_.empty() && std::getenv("FERNCASK_E2E_KEEP") == nullptr) std::filesystem::remove_all(dir_, ec);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Starts the process and waits until its web server accepts connections.
  bool Start(std::chrono::seconds timeout = 30s) {
    if (!prepared_ || pid_ > 0) return false;
    std::vector<std::string> argv{FERNCASK_BINARY, "--data", dir_, "--net-port", std::to_string(netPort_),
                                  "--web-port", std::to_string(webPort_), "--no-upnp"};
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string logPath = dir_ + "/node.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return false;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (CanConnect(webPort_) && CanConnect(netPort_)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Stops the process with SIGTERM (SIGKILL after a while); its exit code, -1 when killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int code = -1;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return code;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/node.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool prepared() const { return prepared_; }
  bool running() const { return pid_ > 0; }
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  uint16_t netPort() const { return netPort_; }
  uint16_t webPort() const { return webPort_; }
  const Bytes& peerId() const { return peerId_; }
  std::string peerIdHex() const { return core::util::HexEncode(peerId_); }
  const ClientIdentity& identity() const { return identity_; }

 private:
  std::string name_;
  std::string dir_;
  uint16_t netPort_ = 0;
  uint16_t webPort_ = 0;
  Bytes peerId_;
  ClientIdentity identity_;
  bool prepared_ = false;
  pid_t pid_ = -1;
};

inline void SetUpTls(ssl::context& ctx, const ClientIdentity& id) {
  ctx.add_certificate_authority(asio::buffer(id.caPem));
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.use_certificate(asio::buffer(id.clientCert), ssl::context::asn1);
  ctx.use_rsa_private_key(asio::buffer(id.clientKey), ssl::context::asn1);
}

// One web app session: a WebSocket at "/ws" over TLS. Parcels are read in the background and
// kept in arrival order; tests wait for the ones they expect.
class WebClient {
 public:
  struct Received {
    types::Web_Parcel parcel;
    Clock::time_point at;
  };

  explicit WebClient(const NodeProcess& node) : ctx_(ssl::context::tls_client) {
    try {
      SetUpTls(ctx_, node.identity());
      ws_ = std::make_unique<Stream>(io_, ctx_);
      beast::get_lowest_layer(*ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), node.webPort()));
      ws_->next_layer().handshake(ssl::stream_base::client);
      ws_->binary(true);
      ws_->read_message_max(64 << 20);
      ws_->handshake("127.0.0.1:" + std::to_string(node.webPort()), "/ws");
      open_ = true;
    } catch (const std::exception& e) {
      error_ = e.what();
      return;
    }
    ReadNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebClient() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool open() const { return open_; }
  const std::string& error() const { return error_; }

  template <types::Record R>
  void Send(uint16_t ac, const R& record) {
    SendRaw(types::Encode(types::Web_Parcel{.Ac = ac, .Pl = types::Encode(record)}));
  }
  void SendRaw(Bytes message) {
    asio::post(io_, [this, m = std::make_shared<Bytes>(std::move(message))] {
      writes_.push_back(std::move(*m));
      if (writes_.size() == 1) WriteNext();
    });
  }

  // Waits for a parcel with this code after position `from` (an index into everything received)
  // for which `match` holds; returns its index.
  template <types::Record R>
  std::optional<size_t> WaitFor(uint16_t ac, const std::function<bool(const R&)>& match, size_t from = 0,
                                std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < received_.size(); i++) {
        if (received_[i].parcel.Ac != ac) continue;
        R record;
        if (!types::Decode(received_[i].parcel.Pl, record)) continue;
        if (match(record)) {
          found = i;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // Waits for the next parcel with this code at or after `from` and decodes it.
  template <types::Record R>
  std::optional<R> Next(uint16_t ac, size_t& from, std::chrono::milliseconds timeout = 20s) {
    auto at = WaitFor<R>(ac, [](const R&) { return true; }, from, timeout);
    if (!at) return std::nullopt;
    from = *at + 1;
    return Get<R>(*at);
  }

  template <types::Record R>
  R Get(size_t index) const {
    std::lock_guard lock(mu_);
    R record;
    (void)types::Decode(received_[index].parcel.Pl, record);
    return record;
  }
  Clock::time_point ReceivedAt(size_t index) const {
    std::lock_guard lock(mu_);
    return received_[index].at;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Every parcel with this code, decoded, from `from` on.
  template <types::Record R>
  std::vector<R> All(uint16_t ac, size_t from = 0) const {
    std::lock_guard lock(mu_);
    std::vector<R> out;
    for (size_t i = from; i < received_.size(); i++) {
      R record;
      if (received_[i].parcel.Ac == ac && types::Decode(received_[i].parcel.Pl, record)) out.push_back(record);
    }
    return out;
  }
  // Called for every parcel as it arrives, on the client's thread.
  void OnParcel(std::function<void(const types::Web_Parcel&, Clock::time_point)> fn) {
    std::lock_guard lock(mu_);
    onParcel_ = std::move(fn);
  }

 private:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  void ReadNext() {
    ws_->async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      auto data = buffer_.cdata();
      Received r;
      r.at = Clock::now();
      bool ok = types::Decode({static_cast<const uint8_t*>(data.data()), data.size()}, r.parcel).ok();
      buffer_.consume(buffer_.size());
      {
        std::lock_guard lock(mu_);
        if (ok) {
          if (onParcel_) onParcel_(r.parcel, r.at);
          received_.push_back(std::move(r));
        }
        cv_.notify_all();
      }
      ReadNext();
    });
  }

  void WriteNext() {
    ws_->async_write(asio::buffer(writes_.front()), [this](beast::error_code ec, size_t) {
      writes_.pop_front();
      if (!ec && !writes_.empty()) WriteNext();
    });
  }

  asio::io_context io_;
  ssl::context ctx_;
  std::unique_ptr<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Bytes> writes_;  // touched only on the io thread
  std::thread thread_;
  bool open_ = false;
  std::string error_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool closed_ = false;
  std::function<void(const types::Web_Parcel&, Clock::time_point)> onParcel_;
};

// One HTTPS GET on a connection of its own, to the node's web port at `address`; the status and
// the body.
inline std::pair<unsigned, std::string> HttpsGet(const NodeProcess& node, const std::string& target,
                                                 const std::string& address = "127.0.0.1") {
  try {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    SetUpTls(ctx, node.identity());
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address(address), node.webPort()));
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    return {parser.get().result_int(), parser.get().body()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

}  // namespace ferncask::e2e
