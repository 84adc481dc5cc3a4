// The HTTPS listener with its serve loop, TLS settings and the four routes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/config/config.h"
#include "core/datadir/datadir.h"
#include "core/util/map_mutex.h"
#include "core/web/beast.h"
#include "core/web/content.h"
#include "core/web/mime.h"
#include "core/web/static_files.h"

#include <boost/asio/ip/v6_only.hpp>

namespace ferncask::core::web {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Beast 1.74 speaks boost::string_view.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view BV(std::string_view s) { return {s.data(), s.size()}; }

// Time allowed for the TLS handshake and for a request to arrive on an idle connection.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// The entity tags of the embedded files by request path; an entry is made when a path is first
// served and never changes (the files cannot change while the process runs).
util::mapMutex<std::string, std::string> g_etags;

// An open file that closes when the last answer using it is done.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// A response body that is a byte range of memory or of an open file.
struct ContentBody {
  struct value_type {
    std::shared_ptr<const std::string> owned;  // keeps `memory` alive when it is not static
    std::span<const uint8_t> memory;
    std::shared_ptr<FileHandle> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  static uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      uint64_t remaining = body_.length - done_;
      if (remaining == 0) return boost::none;
      if (!body_.file) {
        done_ = body_.length;
        return {{asio::const_buffer(body_.memory.data() + body_.offset, body_.length), false}};
      }
      size_t want = size_t(std::min<uint64_t>(remaining, sizeof buf_));
      ssize_t n = ::pread(body_.file->fd, buf_, want, off_t(body_.offset + done_));
      if (n <= 0) {
        // The file shrank or failed under us: end the answer rather than send wrong bytes.
        ec = n < 0 ? beast::error_code(errno, beast::system_category()) : http::error::short_read;
        return boost::none;
      }
      done_ += uint64_t(n);
      return {{asio::const_buffer(buf_, size_t(n)), done_ < body_.length}};
    }

   private:
    const value_type& body_;
    uint64_t done_ = 0;
    char buf_[65536];
  };
};

using Response = http::response<ContentBody>;

Response Simple(const Request& req, http::status status, std::string body = {},
                std::string_view contentType = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  if (!body.empty()) {
    res.set(http::field::content_type, BV(contentType));
    res.set("X-Content-Type-Options", "nosniff");
    auto owned = std::make_shared<const std::string>(std::move(body) + "\n");
    res.body().memory = {reinterpret_cast<const uint8_t*>(owned->data()), owned->size()};
    res.body().length = owned->size();
    res.body().owned = std::move(owned);
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response Redirect(const Request& req, std::string_view location) {
  Response res{http::status::moved_permanently, req.version()};
  res.set(http::field::location, BV(location));
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

ContentRequest ContentHeaders(const Request& req) {
  auto get = [&](http::field f) { return std::string(SV(req[f])); };
  return {
      .method = std::string(SV(req.method_string())),
      .ifMatch = get(http::field::if_match),
      .ifUnmodifiedSince = get(http::field::if_unmodified_since),
      .ifNoneMatch = get(http::field::if_none_match),
      .ifModifiedSince = get(http::field::if_modified_since),
      .ifRange = get(http::field::if_range),
      .range = get(http::field::range),
  };
}

// Fills `res` with the answer for content of `size` bytes, `head` being its first bytes (for
// sniffing the type when `res` has none and the name's extension names none).
void ApplyContent(const Request& req, Response& res, uint64_t size, std::string_view name,
                  std::string_view etag, std::optional<std::time_t> modified,
                  const std::function<std::string()>& sniff) {
  ContentAnswer answer = ServeContent(ContentHeaders(req), size, etag, modified);
  res.result(unsigned(answer.status));
  for (const auto& [key, value] : answer.headers) res.set(BV(key), value);
  if (answer.contentType && res.find(http::field::content_type) == res.end()) {
    std::string type = TypeByExtension(Extension(name));
    if (type.empty()) type = sniff();
    res.set(http::field::content_type, type);
  }
  if (!answer.contentType) {
    res.erase(http::field::content_type);
    res.erase(http::field::content_disposition);
  }
  res.body().offset = answer.offset;
  res.body().length = answer.length;
  res.keep_alive(req.keep_alive());
  if (answer.status == 304) {
    res.body().length = 0;
    res.content_length(boost::none);
    res.chunked(false);
    return;
  }
  res.content_length(answer.sendBody || req.method() == http::verb::head ? answer.length : 0);
}

Response Ping(const Request& req) {
  static const std::string kPong = "pong";
  Response res{http::status::ok, req.version()};
  res.set(http::field::cache_control, "max-age=0, no-store, no-cache");
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::access_control_allow_origin, "*");
  res.body().memory = {reinterpret_cast<const uint8_t*>(kPong.data()), kPong.size()};
  res.body().length = kPong.size();
  res.keep_alive(req.keep_alive());
  res.content_length(kPong.size());
  return res;
}

Response StaticFile(const Request& req, const std::string& path) {
  const EmbeddedFile* file = FindEmbedded(path);
  if (file == nullptr) return Redirect(req, "/index.html");

  Response res{http::status::ok, req.version()};
  res.set(http::field::cache_control, "max-age=0, must-revalidate, proxy-revalidate");
  std::string etag = g_etags.GetL(path);
  if (etag.empty()) {
    etag = Fnv1Hex(file->data);
    g_etags.SetL(path, etag);
  }
  res.set(http::field::etag, "\"" + etag + "\"");
  res.body().memory = file->data;
  ApplyContent(req, res, file->data.size(), path, "\"" + etag + "\"", std::nullopt, [&] {
    return SniffContentType(file->data);
  });
  if (req.method() == http::verb::head) res.body().length = 0;
  return res;
}

Response Download(const Request& req, const std::string& filename, std::string_view query) {
  if (filename.empty()) return Simple(req, http::status::bad_request, "400 bad request");
  Result<std::string> path = datadir::Path({"downloads", filename});
  if (!path) return Simple(req, http::status::bad_request, "400 bad request");

  auto file = std::make_shared<FileHandle>();
  file->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return Simple(req, http::status::not_found, "404 page not found");
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    return Simple(req, http::status::internal_server_error, "500 internal server error");
  }
  if (!S_ISREG(st.st_mode)) return Simple(req, http::status::not_found, "404 page not found");

  Response res{http::status::ok, req.version()};
  // A peer chose the name and the content: the file must never run as a page of the app.
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", "sandbox");
  std::string shownName = QueryValue(query, "filename");
  if (!shownName.empty()) {
    res.set(http::field::content_disposition, ContentDisposition(shownName));
    if (std::string type = TypeByExtension(Extension(shownName)); !type.empty()) {
      res.set(http::field::content_type, type);
    }
  }
  res.body().file = file;
  ApplyContent(req, res, uint64_t(st.st_size), filename, "", st.st_mtime, [&] {
    uint8_t head[512];
    ssize_t n = ::pread(file->fd, head, sizeof head, 0);
    return SniffContentType({head, size_t(std::max<ssize_t>(n, 0))});
  });
  if (req.method() == http::verb::head) res.body().length = 0;
  return res;
}

// The router: "/ping", "/downloads/{filename}" and "/" (the web app); "/ws" is handled by the
// caller. Paths that are not clean are redirected to their clean form.
Response Route(const Request& req) {
  std::string_view target = SV(req.target());
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (std::string clean = CleanUrlPath(rawPath); clean != rawPath) {
    if (!query.empty()) clean += "?" + std::string(query);
    return Redirect(req, clean);
  }
  if (rawPath == "/ping") return Ping(req);

  constexpr std::string_view kDownloads = "/downloads/";
  if (rawPath.starts_with(kDownloads)) {
    std::string_view segment = rawPath.substr(kDownloads.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) {
      Result<std::string> filename = PercentDecode(segment, false);
      if (!filename) return Simple(req, http::status::bad_request, "400 bad request");
      return Download(req, *filename, query);
    }
  }
  Result<std::string> path = PercentDecode(rawPath, false);
  if (!path) return Simple(req, http::status::bad_request, "400 bad request");
  return StaticFile(req, *path);
}

Result<std::shared_ptr<ssl::context>> BuildTls(const TlsIdentity& id) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) return Error("tls: minimum version");
  beast::error_code ec;
  std::string chain = id.serverCertificatePem;
  if (!chain.empty() && chain.back() != '\n') chain += '\n';
  chain += id.caCertificatePem;
  ctx->use_certificate_chain(asio::buffer(chain), ec);
  if (ec) return Error("tls: server certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(id.serverKeyPem), ssl::context::pem, ec);
  if (ec) return Error("tls: server key: " + ec.message());
  // The web CA is the only trust anchor for client certificates.
  ctx->add_certificate_authority(asio::buffer(id.caCertificatePem), ec);
  if (ec) return Error("tls: CA certificate: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);

  BIO* bio = BIO_new_mem_buf(id.caCertificatePem.data(), int(id.caCertificatePem.size()));
  X509* ca = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (ca == nullptr) return Error("tls: CA certificate: not PEM");
  int added = SSL_CTX_add_client_CA(native, ca);
  X509_free(ca);
  if (added != 1) return Error("tls: client CA list");
  // Without a session id context resumed sessions fail when a client certificate is required.
  static const unsigned char kContext[] = "ferncask-web";
  if (SSL_CTX_set_session_id_context(native, kContext, sizeof kContext - 1) != 1) {
    return Error("tls: session id context");
  }
  return ctx;
}

}  // namespace

struct WebServer::Impl {
  ServerOptions options;
  WebContext web;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> loopStrand{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};

  std::mutex mu;  // guards acceptor and connections
  std::shared_ptr<tcp::acceptor> acceptor;
  uint64_t nextConnection = 0;
  std::map<uint64_t, std::function<void()>> connections;  // closers of plain HTTP connections

  uint64_t Track(std::function<void()> closer) {
    std::lock_guard lock(mu);
    connections.emplace(++nextConnection, std::move(closer));
    return nextConnection;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
  }

  Status Restart() {
    std::lock_guard lock(mu);
    if (acceptor) {
      asio::post(loopStrand, [a = acceptor] {
        beast::error_code ignored;
        a->close(ignored);
      });
    }
    for (auto& [id, close] : connections) close();
    connections.clear();
    return Ok();
  }

  Result<std::shared_ptr<tcp::acceptor>> Listen(uint16_t listenPort) {
    auto a = std::make_shared<tcp::acceptor>(loopStrand);
    beast::error_code ec;
    // One dual-stack socket takes IPv4 and IPv6; without IPv6, IPv4 alone.
    tcp::endpoint endpoint(asio::ip::address_v6::any(), listenPort);
    a->open(endpoint.protocol(), ec);
    if (!ec) a->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      a = std::make_shared<tcp::acceptor>(loopStrand);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), listenPort);
      ec = {};
      a->open(endpoint.protocol(), ec);
    }
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(endpoint, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("listen tcp :" + std::to_string(listenPort) + ": " + ec.message());
    return a;
  }

  asio::awaitable<void> ServeLoop() {
    for (;;) {
      uint16_t listenPort = options.port ? options.port() : uint16_t(config::Active().Get().WebPort);
      std::string address = "0.0.0.0:" + std::to_string(listenPort);
      web.log.Info("starting HTTPS server", {{"address", address}});
      Error reason = co_await ServeOnce(listenPort);
      port = 0;
      web.log.Info("stopping HTTPS server", {{"err", reason}});
      asio::steady_timer pause(loopStrand, options.retryDelay);
      beast::error_code ec;
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
    }
  }

  asio::awaitable<Error> ServeOnce(uint16_t listenPort) {
    if (!options.tls) co_return Error("tls: no certificates");
    Result<TlsIdentity> identity = options.tls();
    if (!identity) co_return identity.error();
    Result<std::shared_ptr<ssl::context>> ctx = BuildTls(*identity);
    if (!ctx) co_return ctx.error();
    Result<std::shared_ptr<tcp::acceptor>> a = Listen(listenPort);
    if (!a) co_return a.error();
    {
      std::lock_guard lock(mu);
      acceptor = *a;
    }
    port = (*a)->local_endpoint().port();
    for (;;) {
      tcp::socket socket(asio::make_strand(io));
      beast::error_code ec;
      co_await (*a)->async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          // Out of file descriptors or a connection that died in the backlog: wait a little.
          asio::steady_timer pause(loopStrand, std::chrono::milliseconds(50));
          co_await pause.async_wait(redirect_error(use_awaitable, ec));
          continue;
        }
        std::lock_guard lock(mu);
        acceptor.reset();
        co_return ec == asio::error::operation_aborted || !(*a)->is_open() ? Error("server closed")
                                                                            : Error(ec.message());
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, Connection(std::move(socket), *ctx), asio::detached);
    }
  }

  asio::awaitable<void> Connection(tcp::socket socket, std::shared_ptr<ssl::context> ctx) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *ctx);
    uint64_t tracked = Track([stream] {
      asio::post(stream->get_executor(), [stream] {
        beast::error_code ignored;
        beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream).socket().close(ignored);
      });
    });

    beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
    co_await stream->async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, ec));
    if (ec) {
      // Browsers without the client certificate end here; only worth a line when debugging.
      web.log.Debug("http: TLS handshake error",
                    {{"from", remote.address().to_string() + ":" + std::to_string(remote.port())},
                     {"err", ec.message()}});
      Untrack(tracked);
      co_return;
    }

    beast::flat_buffer buffer;
    for (;;) {
      beast::get_lowest_layer(*stream).expires_after(kIdleTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(1 << 20);
      co_await http::async_read(*stream, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) break;
      Request req = parser.release();

      std::string_view target = SV(req.target());
      if (target.substr(0, target.find('?')) == "/ws") {
        if (!websocket::is_upgrade(req)) {
          co_await Send(*stream, Simple(req, http::status::bad_request, "Bad Request"), ec);
          if (ec || !req.keep_alive()) break;
          continue;
        }
        if (!SameOrigin(req)) {
          co_await Send(*stream, Simple(req, http::status::forbidden, "Forbidden"), ec);
          break;
        }
        // From here on the connection belongs to the session, which a restart leaves alone.
        Untrack(tracked);
        co_await RunWebSession(web, {options.pingInterval, options.pongTimeout},
                               WsStream(std::move(*stream)), std::move(req));
        co_return;
      }

      bool keepAlive = req.keep_alive();
      co_await Send(*stream, Route(req), ec);
      if (ec || !keepAlive) break;
    }
    Untrack(tracked);
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(5));
    co_await stream->async_shutdown(redirect_error(use_awaitable, ec));
  }

  static asio::awaitable<void> Send(TlsStream& stream, Response res, beast::error_code& ec) {
    co_await http::async_write(stream, res, redirect_error(use_awaitable, ec));
  }
};

bool SameOrigin(const Request& request) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  std::string_view value = SV(origin->value());
  std::string_view host;
  if (size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    host = value.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  }
  std::string_view expected = SV(request[http::field::host]);
  return !host.empty() && beast::iequals(BV(host), BV(expected));
}

WebServer::WebServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->web.peerId = impl_->options.peerId;
  impl_->web.ecdsaPublicKey = impl_->options.ecdsaPublicKey;
}

WebServer::~WebServer() {
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  // Sessions hold sockets of this io_context: drop them before it goes.
  impl_->web.sessions.Registry.WriteLock();
  impl_->web.sessions.Registry.Map.clear();
  impl_->web.sessions.Registry.WriteUnlock();
  impl_->connections.clear();
  impl_->acceptor.reset();
}

void WebServer::Start() {
  asio::co_spawn(impl_->loopStrand, impl_->ServeLoop(), asio::detached);
  int n = std::max(1, impl_->options.threads);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

Status WebServer::Restart() { return impl_->Restart(); }

uint16_t WebServer::ListeningPort() const { return impl_->port; }

WebContext& WebServer::Context() { return impl_->web; }

namespace {

std::mutex g_serverMu;
WebServer* g_server = nullptr;  // the process-wide server, alive for the rest of the process

}  // namespace

void InitWeb(ServerOptions options) {
  moreMime();
  {
    std::lock_guard lock(g_serverMu);
    if (g_server == nullptr) {
      g_server = new WebServer(std::move(options));
      g_server->Start();
    }
  }
  // The server runs on its own threads; this activity has nothing else to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

Status RestartServer() {
  std::lock_guard lock(g_serverMu);
  if (g_server == nullptr) return Ok();
  return g_server->Restart();
}

Sessions* ProcessSessions() {
  std::lock_guard lock(g_serverMu);
  return g_server == nullptr ? nullptr : &g_server->Context().sessions;
}

}  // namespace ferncask::core::web
