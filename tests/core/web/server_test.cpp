// The web server over real TLS: a test client built on Asio/Beast talks to a WebServer on a
// free loopback port with throwaway certificates.

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/crypto/cert.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/web/certs_helpers.h"
#include "core/web/content.h"
#include "core/web/mime.h"
#include "core/web/static_files.h"
#include "core/web/web.h"
#include "types/web_server.h"

namespace ferncask::core::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::Certs;
using namespace std::chrono_literals;

std::string Str(beast::string_view s) { return std::string(s.data(), s.size()); }

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

enum class ClientCert { kOurs, kNone, kOtherCa, kGiven };

// Trust anchor, certificate and key of a client, as PEM texts.
struct ClientPems {
  std::string ca, cert, key;
};

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second.front();
  }
  size_t Count(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? 0 : it->second.size();
  }
};

// A TLS connection to the server, as a browser with (or without) the client certificate.
class Client {
 public:
  Client(uint16_t port, ClientCert cert = ClientCert::kOurs, bool tls12Only = false,
         const ClientPems& given = {})
      : ctx_(ssl::context::tls_client) {
    ctx_.add_certificate_authority(asio::buffer(cert == ClientCert::kGiven ? given.ca : Certs().caPem));
    ctx_.set_verify_mode(ssl::verify_peer);
    if (tls12Only) SSL_CTX_set_max_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    if (cert == ClientCert::kOurs) {
      ctx_.use_certificate_chain(asio::buffer(Certs().clientPem));
      ctx_.use_private_key(asio::buffer(Certs().clientKeyPem), ssl::context::pem);
    } else if (cert == ClientCert::kOtherCa) {
      ctx_.use_certificate_chain(asio::buffer(Certs().otherClientPem));
      ctx_.use_private_key(asio::buffer(Certs().otherClientKeyPem), ssl::context::pem);
    } else if (cert == ClientCert::kGiven) {
      ctx_.use_certificate_chain(asio::buffer(given.cert));
      ctx_.use_private_key(asio::buffer(given.key), ssl::context::pem);
    }
    // The stream takes the context's settings when it is made, so it comes last.
    stream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, ctx_);
    beast::get_lowest_layer(*stream_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  beast::error_code Handshake() {
    beast::error_code ec;
    stream_->handshake(ssl::stream_base::client, ec);
    return ec;
  }

  // One request on this connection; `ec` reports a failed exchange.
  Answer Fetch(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               http::verb method = http::verb::get, beast::error_code* ec = nullptr) {
    beast::error_code local;
    beast::error_code& e = ec ? *ec : local;
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, host_);
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(*stream_, req, e);
    Answer answer;
    if (e) {
      if (!ec) ADD_FAILURE() << target << ": " << e.message();
      return answer;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (method == http::verb::head) parser.skip(true);
    http::read(*stream_, buffer_, parser, e);
    if (e) {
      if (!ec) ADD_FAILURE() << target << ": " << e.message();
      return answer;
    }
    auto res = parser.release();
    answer.status = res.result_int();
    for (const auto& field : res) {
      std::string name = Str(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      answer.headers[name].push_back(Str(field.value()));
    }
    answer.body = res.body();
    if (!ec) {
      EXPECT_FALSE(local) << target << ": " << local.message();
    }
    return answer;
  }

  beast::ssl_stream<beast::tcp_stream>& stream() { return *stream_; }
  const std::string& host() const { return host_; }

 private:
  asio::io_context io_;
  ssl::context ctx_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  std::string host_;
};

Answer FetchOnce(uint16_t port, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 http::verb method = http::verb::get) {
  Client c(port);
  EXPECT_FALSE(c.Handshake());
  return c.Fetch(target, std::move(headers), method);
}

// A web session as the web app holds it.
class Session {
 public:
  explicit Session(uint16_t port, std::string origin = "")
      : client_(port), ws_(std::move(client_.stream())) {
    beast::error_code ec;
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    ws_.binary(true);
    ws_.read_message_max(64 << 20);  // Beast's default, 16 MiB, is below the node's limit
  }

  beast::error_code Open() {
    beast::error_code ec;
    ws_.handshake(client_.host(), "/ws", ec);
    return ec;
  }

  template <types::Record R>
  void Send(uint16_t ac, const R& record) {
    SendRaw(types::Encode(types::Web_Parcel{.Ac = ac, .Pl = types::Encode(record)}));
  }
  void SendRaw(const types::Bytes& message) { ws_.write(asio::buffer(message)); }
  beast::error_code TrySendRaw(const types::Bytes& message) {
    beast::error_code ec;
    ws_.write(asio::buffer(message), ec);
    return ec;
  }

  types::Web_Parcel Read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto data = buffer.cdata();
    types::Web_Parcel parcel;
    EXPECT_TRUE(types::Decode({static_cast<const uint8_t*>(data.data()), data.size()}, parcel).ok());
    return parcel;
  }
  beast::error_code ReadError() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    return ec;
  }

  template <types::Record R>
  R ReadAs(uint16_t wantAc) {
    types::Web_Parcel parcel = Read();
    EXPECT_EQ(parcel.Ac, wantAc);
    R record;
    EXPECT_TRUE(types::Decode(parcel.Pl, record).ok());
    return record;
  }

  // Proves that nothing else was queued for this session before: the ping's echo must be the
  // next message (a session's parcels are written in order).
  void ExpectNothingBefore(const std::string& marker) {
    Send(12, types::WebUp_Ping{.Text = marker});
    auto echo = ReadAs<types::WebDown_Ping>(12);
    EXPECT_EQ(echo.Text, marker);
  }

 private:
  Client client_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
};

TlsIdentity Identity() {
  return {Certs().serverPem, Certs().serverKeyPem, Certs().caPem};
}

class WebServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ferncask-web-data-XXXXXX";
    dataDir_ = mkdtemp(tmpl);
    datadir::SetDataDir(dataDir_);
    std::filesystem::create_directory(dataDir_ + "/downloads");
    ASSERT_TRUE(db::InitDb().ok());
    moreMime();
    if (std::getenv("FERNCASK_WEB_DEBUG")) log::SetLevel(log::Level::kDebug);
    port_ = FreePort();
    server_ = new WebServer({
        .port = [] { return port_; },
        .tls = []() -> Result<TlsIdentity> { return Identity(); },
        .peerId = [] { return std::string("ab01"); },
    });
    server_->Start();
    WaitListening(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    db::CloseDb();
    std::filesystem::remove_all(dataDir_);
  }

  static void WaitListening(WebServer& s) {
    for (int i = 0; i < 500 && s.ListeningPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(s.ListeningPort(), 0);
  }

  static inline std::string dataDir_;
  static inline uint16_t port_ = 0;
  static inline WebServer* server_ = nullptr;
};

TEST_F(WebServerTest, PingAnswersPong) {
  Answer a = FetchOnce(port_, "/ping");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "pong");
  EXPECT_EQ(a.Get("cache-control"), "max-age=0, no-store, no-cache");
  EXPECT_EQ(a.Get("content-type"), "text/plain");
  EXPECT_EQ(a.Get("access-control-allow-origin"), "*");
}

TEST_F(WebServerTest, OnlyClientsWithOurCertificateGetAnAnswer) {
  struct Case {
    const char* name;
    ClientCert cert;
    bool tls12;
  };
  for (const Case& c : {Case{"no certificate", ClientCert::kNone, false},
                        Case{"certificate of another CA", ClientCert::kOtherCa, false},
                        Case{"TLS 1.2", ClientCert::kOurs, true}}) {
    Client client(port_, c.cert, c.tls12);
    // In TLS 1.3 the client learns of a refused certificate only at its first read.
    beast::error_code ec = client.Handshake();
    Answer a;
    if (!ec) a = client.Fetch("/ping", {}, http::verb::get, &ec);
    EXPECT_TRUE(ec) << c.name;
    EXPECT_EQ(a.status, 0u) << c.name;
  }
  // The same connection works with our certificate (and keeps working for a second request).
  Client ok(port_);
  ASSERT_FALSE(ok.Handshake());
  EXPECT_EQ(ok.Fetch("/ping").body, "pong");
  EXPECT_EQ(ok.Fetch("/ping").body, "pong");
}

TEST_F(WebServerTest, UnknownPathsRedirectToTheApp) {
  for (const char* path : {"/", "/room/0a1b/chat", "/downloads/", "/home?x=1"}) {
    Answer a = FetchOnce(port_, path);
    EXPECT_EQ(a.status, 301u) << path;
    EXPECT_EQ(a.Get("location"), "/index.html") << path;
    EXPECT_EQ(a.body, "") << path;
  }
  // Paths that are not clean go to their clean form first.
  Answer a = FetchOnce(port_, "/room/../main.js");
  EXPECT_EQ(a.status, 301u);
  EXPECT_EQ(a.Get("location"), "/main.js");
}

TEST_F(WebServerTest, EmbeddedFilesHaveStableEntityTags) {
  const EmbeddedFile* file = FindEmbedded("/main.js");
  ASSERT_NE(file, nullptr);
  for (const char* path : {"/index.html", "/main.css"}) EXPECT_NE(FindEmbedded(path), nullptr) << path;

  Answer first = FetchOnce(port_, "/main.js");
  Answer second = FetchOnce(port_, "/main.js");
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(std::regex_match(first.Get("etag"), std::regex("\"[0-9a-f]{16}\""))) << first.Get("etag");
  EXPECT_EQ(first.Get("etag"), "\"" + Fnv1Hex(file->data) + "\"");
  EXPECT_EQ(second.Get("etag"), first.Get("etag"));
  EXPECT_EQ(first.body, std::string(file->data.begin(), file->data.end()));
  EXPECT_EQ(first.Get("cache-control"), "max-age=0, must-revalidate, proxy-revalidate");
  EXPECT_EQ(first.Get("content-type"), "text/javascript; charset=utf-8");

  Answer cached = FetchOnce(port_, "/main.js", {{"If-None-Match", first.Get("etag")}});
  EXPECT_EQ(cached.status, 304u);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.Get("etag"), first.Get("etag"));

  Answer head = FetchOnce(port_, "/main.js", {}, http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.Get("content-length"), std::to_string(file->data.size()));

  Answer part = FetchOnce(port_, "/index.html", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "<!doc");
}

class DownloadsTest : public WebServerTest {
 protected:
  void SetUp() override {
    content_.resize(1000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = char(i * 7 + 1);
    std::ofstream(dataDir_ + "/downloads/" + kId, std::ios::binary) << content_;
  }
  static constexpr const char* kId = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string content_;
};

TEST_F(DownloadsTest, RangesTypesAndErrors) {
  std::string base = std::string("/downloads/") + kId;
  Answer part = FetchOnce(port_, base + "?filename=clip.mkv", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, content_.substr(0, 100));
  EXPECT_EQ(part.Get("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.Get("content-type"), "video/matroska");
  EXPECT_EQ(part.Get("content-disposition"), "inline; filename=\"clip.mkv\"");
  EXPECT_NE(part.Get("last-modified"), "");

  Answer whole = FetchOnce(port_, base + "?filename=clip");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, content_);
  EXPECT_EQ(whole.Get("content-disposition"), "inline; filename=\"clip\"");
  // No extension: the type comes from the content.
  EXPECT_EQ(whole.Get("content-type"), "application/octet-stream");

  Answer unchanged = FetchOnce(port_, base, {{"If-Modified-Since", whole.Get("last-modified")}});
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_EQ(unchanged.body, "");

  struct Case {
    std::string target;
    unsigned status;
  };
  for (const Case& c : {Case{"/downloads/0000", 404}, Case{"/downloads/ab%3Fcd", 400},
                        Case{"/downloads/a%2F..%2F..%2Fdatabase", 400}, Case{"/downloads/%zz", 400},
                        Case{"/downloads/a%3Bb", 400}}) {
    EXPECT_EQ(FetchOnce(port_, c.target).status, c.status) << c.target;
  }
}

TEST_F(DownloadsTest, PeerChosenNamesCannotInjectHeadersOrRunAsPages) {
  std::string base = std::string("/downloads/") + kId + "?filename=";
  struct Case {
    std::string query;  // as sent, escaped
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"a%22b.txt", "inline; filename=\"a\\\"b.txt\""},
      {"x%0D%0ASet-Cookie:%20y=1", "inline; filename=\"x__Set-Cookie: y=1\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y%3D1"},
      {"%3Cscript%3Ealert(1)%3C%2Fscript%3E.html", "inline; filename=\"<script>alert(1)</script>.html\""},
      {"r%C3%A9sum%C3%A9.pdf", "inline; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
  };
  for (const Case& c : cases) {
    Answer a = FetchOnce(port_, base + c.query);
    EXPECT_EQ(a.status, 200u) << c.query;
    EXPECT_EQ(a.Count("content-disposition"), 1u) << c.query;
    EXPECT_EQ(a.Get("content-disposition"), c.disposition) << c.query;
    EXPECT_EQ(a.Count("set-cookie"), 0u) << c.query;
    EXPECT_EQ(a.Get("x-content-type-options"), "nosniff") << c.query;
    EXPECT_EQ(a.Get("content-security-policy"), "sandbox") << c.query;
    EXPECT_EQ(a.body, content_) << c.query;
  }
}

TEST_F(WebServerTest, SessionPingAndIgnoredParcels) {
  Session s(port_);
  ASSERT_FALSE(s.Open());
  s.Send(12, types::WebUp_Ping{.Text = "x"});
  EXPECT_EQ(s.ReadAs<types::WebDown_Ping>(12).Text, "x");

  // Unused and unknown codes, a parcel that is not MessagePack, and a ping whose payload does
  // not decode get no answer; the session goes on.
  s.Send(8, types::WebUp_Ping{.Text = "a"});
  s.Send(99, types::WebUp_Ping{.Text = "b"});
  s.SendRaw({0xc1, 0x00, 0xff});
  s.SendRaw(types::Encode(types::Web_Parcel{.Ac = 12, .Pl = {0xc1}}));
  // Keys in another order, with an extra key, are accepted.
  types::Bytes reordered = {0x83, 0xa2, 'P', 'l', 0xc4};
  types::Bytes pl = types::Encode(types::WebUp_Ping{.Text = "y"});
  reordered.push_back(uint8_t(pl.size()));
  reordered.insert(reordered.end(), pl.begin(), pl.end());
  const uint8_t tail[] = {0xa1, 'Z', 0x01, 0xa2, 'A', 'c', 0x0c};
  reordered.insert(reordered.end(), std::begin(tail), std::end(tail));
  s.SendRaw(reordered);
  EXPECT_EQ(s.ReadAs<types::WebDown_Ping>(12).Text, "y");
}

TEST_F(WebServerTest, ServerMetaAnswersOnlyWhenChanged) {
  Session s(port_);
  ASSERT_FALSE(s.Open());
  s.Send(9, types::WebUp_ServerMeta{});
  auto meta = s.ReadAs<types::WebDown_ServerMeta>(9);
  EXPECT_EQ(meta.Data.AppVersion, "0.3.9 linux x64");
  EXPECT_EQ(meta.Data.PeerId, "ab01");
  EXPECT_EQ(meta.H, hashany::Hash(meta.Data));
  EXPECT_EQ(meta.H.size(), 8u);

  s.Send(9, types::WebUp_ServerMeta{.H = meta.H});
  s.ExpectNothingBefore("after meta");
  s.Send(9, types::WebUp_ServerMeta{.H = {1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(s.ReadAs<types::WebDown_ServerMeta>(9), meta);
}

TEST_F(WebServerTest, AppSettingsAreSharedByEverySession) {
  Session a(port_), b(port_);
  ASSERT_FALSE(a.Open());
  ASSERT_FALSE(b.Open());
  // Nothing stored: every value is zero.
  a.Send(13, types::WebUp_AppSettings{});
  auto empty = a.ReadAs<types::WebDown_AppSettings>(13);
  EXPECT_EQ(empty.Data, types::WebDown_AppSettings__Data{});
  EXPECT_EQ(empty.H, hashany::Hash(empty.Data));

  // A save reaches every session, the saving one included, and is stored.
  const types::WebDown_AppSettings__Data wide{.Locale = "en-US", .PageWidth = 2, .AccentColor = "#3a7"};
  a.Send(13, types::WebUp_AppSettings{.Settings = wide, .Save = true});
  for (Session* s : {&a, &b}) {
    auto got = s->ReadAs<types::WebDown_AppSettings>(13);
    EXPECT_EQ(got.Data, wide);
    EXPECT_EQ(got.H, hashany::Hash(wide));
  }
  b.Send(13, types::WebUp_AppSettings{.H = hashany::Hash(wide)});
  b.ExpectNothingBefore("current copy");
  b.Send(13, types::WebUp_AppSettings{});
  EXPECT_EQ(b.ReadAs<types::WebDown_AppSettings>(13).Data, wide);

  // A reset tells everyone to use the defaults: no H, all values zero.
  b.Send(13, types::WebUp_AppSettings{.Delete = true});
  for (Session* s : {&a, &b}) EXPECT_EQ(s->ReadAs<types::WebDown_AppSettings>(13), types::WebDown_AppSettings{});
  a.Send(13, types::WebUp_AppSettings{});
  EXPECT_EQ(a.ReadAs<types::WebDown_AppSettings>(13).Data, types::WebDown_AppSettings__Data{});
}

TEST_F(WebServerTest, NotepadWritesReachOtherFollowers) {
  Session a(port_), b(port_), c(port_);
  ASSERT_FALSE(a.Open());
  ASSERT_FALSE(b.Open());
  ASSERT_FALSE(c.Open());
  a.Send(21, types::WebUp_Notepad{.Subscribe = 1});
  b.Send(21, types::WebUp_Notepad{.Subscribe = 1});
  // Subscribing is done when the session's next parcel is answered.
  a.ExpectNothingBefore("a");
  b.ExpectNothingBefore("b");

  a.Send(21, types::WebUp_Notepad{.Update = "abc"});
  auto got = b.ReadAs<types::WebDown_Notepad>(21);
  EXPECT_EQ(got.Data, "abc");
  EXPECT_EQ(got.H, hashany::Hash(std::string_view("abc")));
  a.ExpectNothingBefore("no echo");  // the writer gets no echo
  c.ExpectNothingBefore("c");        // c does not follow the notepad
  EXPECT_EQ(testing::ReadFile(dataDir_ + "/notepad.txt"), "abc");
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/notepad.txt.tmp"));
  EXPECT_EQ(std::filesystem::status(dataDir_ + "/notepad.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Reading: with the current hash nothing comes; without it the text does.
  c.Send(21, types::WebUp_Notepad{.H = got.H, .Get = true});
  c.ExpectNothingBefore("cached");
  c.Send(21, types::WebUp_Notepad{.Get = true});
  EXPECT_EQ(c.ReadAs<types::WebDown_Notepad>(21).Data, "abc");

  // An empty update changes nothing; after Subscribe 2, b no longer hears of writes.
  c.Send(21, types::WebUp_Notepad{.Update = ""});
  b.Send(21, types::WebUp_Notepad{.Subscribe = 2});
  b.ExpectNothingBefore("unsubscribed");
  c.Send(21, types::WebUp_Notepad{.Update = "second"});
  EXPECT_EQ(a.ReadAs<types::WebDown_Notepad>(21).Data, "second");
  b.ExpectNothingBefore("still unsubscribed");
  EXPECT_EQ(testing::ReadFile(dataDir_ + "/notepad.txt"), "second");
}

TEST_F(WebServerTest, ConcurrentNotepadWritesLeaveOneWholeText) {
  Session a(port_), b(port_);
  ASSERT_FALSE(a.Open());
  ASSERT_FALSE(b.Open());
  const std::string textA(1 << 20, 'a'), textB(1 << 20, 'b');
  std::thread writerA([&] {
    for (int i = 0; i < 5; ++i) a.Send(21, types::WebUp_Notepad{.Update = textA});
  });
  std::thread writerB([&] {
    for (int i = 0; i < 5; ++i) b.Send(21, types::WebUp_Notepad{.Update = textB});
  });
  writerA.join();
  writerB.join();
  a.ExpectNothingBefore("a done");
  b.ExpectNothingBefore("b done");
  std::string text = testing::ReadFile(dataDir_ + "/notepad.txt");
  EXPECT_TRUE(text == textA || text == textB) << "size " << text.size();
}

TEST_F(WebServerTest, UpgradeChecksOrigin) {
  // Beast's client does not hand out a refused upgrade's answer, so this one is made by hand.
  std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Origin", "https://evil.example:" + std::to_string(port_)},
  };
  EXPECT_EQ(FetchOnce(port_, "/ws", upgrade).status, 403u);
  upgrade.back().second = "null";
  EXPECT_EQ(FetchOnce(port_, "/ws", upgrade).status, 403u);

  Session same(port_, "https://127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(same.Open());
  same.ExpectNothingBefore("same origin");

  Answer plain = FetchOnce(port_, "/ws");
  EXPECT_EQ(plain.status, 400u);
}

TEST_F(WebServerTest, RestartKeepsSessionsAndServesNewConnections) {
  Session s(port_);
  ASSERT_FALSE(s.Open());
  s.ExpectNothingBefore("before");
  size_t before = server_->Context().sessions.Count();

  ASSERT_TRUE(server_->Restart());
  // The listener comes back after the pause of the serve loop.
  for (int i = 0; i < 100 && server_->ListeningPort() != 0; ++i) std::this_thread::sleep_for(10ms);
  WaitListening(*server_);
  EXPECT_EQ(FetchOnce(port_, "/ping").body, "pong");
  s.ExpectNothingBefore("after");
  EXPECT_EQ(server_->Context().sessions.Count(), before);
}

TEST_F(WebServerTest, ReadLimitIsSeventeenMebibytes) {
  constexpr size_t kLimit = 17825792;
  // A ping parcel whose encoding is exactly the limit is answered; one byte more ends the
  // session.
  auto parcelOfSize = [](size_t size) {
    std::string text(size, 'x');
    for (;;) {
      types::Bytes parcel = types::Encode(types::Web_Parcel{
          .Ac = 12, .Pl = types::Encode(types::WebUp_Ping{.Text = text})});
      if (parcel.size() == size) return std::pair(parcel, text.size());
      text.resize(text.size() - (parcel.size() - size));
    }
  };
  Session s(port_);
  ASSERT_FALSE(s.Open());
  auto [atLimit, textSize] = parcelOfSize(kLimit);
  s.SendRaw(atLimit);
  EXPECT_EQ(s.ReadAs<types::WebDown_Ping>(12).Text.size(), textSize);
  // The server may close the connection before the client has finished writing.
  if (!s.TrySendRaw(parcelOfSize(kLimit + 1).first)) {
    EXPECT_TRUE(s.ReadError());
  }
}

TEST_F(WebServerTest, RoomSendersReachOnlyTheRoomsFollowers) {
  Session chat(port_), files(port_), other(port_);
  ASSERT_FALSE(chat.Open());
  ASSERT_FALSE(files.Open());
  ASSERT_FALSE(other.Open());
  for (Session* s : {&chat, &files, &other}) s->ExpectNothingBefore("registered");

  // The subscribe fields are set by the room actions; here they are set directly, the way
  // those actions do, on the sessions registered by this test.
  Sessions& sessions = server_->Context().sessions;
  const types::Bytes room = {0xab, 0xcd}, otherRoom = {0x01};
  std::vector<std::string> ids;
  sessions.Registry.ReadLock();
  for (const auto& [id, conn] : sessions.Registry.Map) ids.push_back(id);
  sessions.Registry.ReadUnlock();
  // Tell the three apart by sending to each id in turn and seeing who answers.
  std::map<Session*, std::string> idOf;
  for (const std::string& id : ids) {
    auto [conn, found] = sessions.Get(id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(SendParcelToOne(conn.Conn, 12, types::WebDown_Ping{.Text = id}));
  }
  for (Session* s : {&chat, &files, &other}) {
    // Sessions of earlier tests may still be registered (their connections are closed), but
    // each of ours receives exactly its own id.
    idOf[s] = s->ReadAs<types::WebDown_Ping>(12).Text;
  }
  sessions.Update(idOf[&chat], [&](wsConn& c) { c.RoomChatSubscribe = room; });
  sessions.Update(idOf[&files], [&](wsConn& c) { c.RoomFileSubscribe = room; });
  sessions.Update(idOf[&other], [&](wsConn& c) {
    c.RoomChatSubscribe = otherRoom;
    c.RoomFileSubscribe = otherRoom;
  });

  ASSERT_TRUE(SendRoomMessage(sessions, types::WebDown_RoomMessage{.RoomId = "ABCD", .Delete = "m1"}));
  ASSERT_TRUE(SendRoomFile(sessions, types::WebDown_RoomFile{.RoomId = "abcd", .Delete = "f1"}));
  EXPECT_EQ(chat.ReadAs<types::WebDown_RoomMessage>(6).Delete, "m1");
  EXPECT_EQ(files.ReadAs<types::WebDown_RoomFile>(10).Delete, "f1");
  for (Session* s : {&chat, &files, &other}) s->ExpectNothingBefore("only one each");

  Status bad = SendRoomMessage(sessions, types::WebDown_RoomMessage{.RoomId = "xyz"});
  EXPECT_FALSE(bad);

  // To all: every session, the three of this test included.
  ASSERT_TRUE(SendParcelToAll(sessions, 12, types::WebDown_Ping{.Text = "all"}));
  for (Session* s : {&chat, &files, &other}) EXPECT_EQ(s->ReadAs<types::WebDown_Ping>(12).Text, "all");
  EXPECT_FALSE(SendParcelToOne(nullptr, 12, types::WebDown_Ping{}));
}

TEST(WebServerListen, RetriesWhileThePortIsTaken) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v6::any(), 0));
  uint16_t port = taken.local_endpoint().port();
  std::ostringstream logged;
  log::SetOutput(logged);
  {
    WebServer server({
        .port = [port] { return port; },
        .tls = []() -> Result<TlsIdentity> { return Identity(); },
        .retryDelay = 100ms,
    });
    server.Start();
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(server.ListeningPort(), 0);
    taken.close();
    for (int i = 0; i < 1000 && server.ListeningPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.ListeningPort(), port);
    EXPECT_EQ(FetchOnce(port, "/ping").body, "pong");
  }
  log::ResetOutput();
  std::string lines = logged.str();
  size_t stops = 0;
  for (size_t at = 0; (at = lines.find("INFO stopping HTTPS server for=web err=", at)) != std::string::npos; ++at) ++stops;
  EXPECT_GE(stops, 1u) << lines;  // at least one failed listen was retried
  EXPECT_NE(lines.find("INFO starting HTTPS server for=web address=0.0.0.0:" + std::to_string(port)), std::string::npos);
}

TEST(WebServerStoreForms, ServesWithDerCertificatesAsTheIdentityStoreKeepsThem) {
  // RSA keys and certificates in the forms of the identity store (DER, PKCS#1 keys).
  Result<Bytes> caKey = crypto::GenerateRsaKey(2048);
  Result<Bytes> serverKey = crypto::GenerateRsaKey(2048);
  Result<Bytes> clientKey = crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(caKey && serverKey && clientKey);
  Result<Bytes> caCert = crypto::IssueCaCert(*caKey, "test CA");
  ASSERT_TRUE(caCert);
  Result<Bytes> serverCert = crypto::IssueServerCert(*caKey, *caCert, *serverKey, "test server", {"127.0.0.1"});
  Result<Bytes> clientCert = crypto::IssueClientCert(*caKey, *caCert, *clientKey, "test client");
  ASSERT_TRUE(serverCert && clientCert);

  Result<TlsIdentity> identity = TlsIdentityFromDer(*serverCert, *serverKey, *caCert);
  ASSERT_TRUE(identity) << identity.error().text();
  Result<TlsIdentity> client = TlsIdentityFromDer(*clientCert, *clientKey, *caCert);
  ASSERT_TRUE(client);
  EXPECT_FALSE(TlsIdentityFromDer({}, *serverKey, *caCert));

  uint16_t port = FreePort();
  WebServer server({
      .port = [port] { return port; },
      .tls = [&]() -> Result<TlsIdentity> { return *identity; },
  });
  server.Start();
  for (int i = 0; i < 500 && server.ListeningPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  ClientPems pems{client->caCertificatePem, client->serverCertificatePem, client->serverKeyPem};
  Client c(port, ClientCert::kGiven, false, pems);
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Fetch("/ping").body, "pong");
  // The chain the server sends is its certificate followed by the CA.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c.stream().native_handle());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 2);
}

TEST(WebServerKeepAlive, UnansweredPingEndsTheSession) {
  uint16_t port = FreePort();
  WebServer server({
      .port = [port] { return port; },
      .tls = []() -> Result<TlsIdentity> { return Identity(); },
      .pingInterval = 150ms,
      .pongTimeout = 150ms,
  });
  server.Start();
  for (int i = 0; i < 500 && server.ListeningPort() == 0; ++i) std::this_thread::sleep_for(10ms);

  // A client that keeps reading answers pings (Beast does while a read is pending) and stays.
  Session alive(port);
  ASSERT_FALSE(alive.Open());
  Session silent(port);
  ASSERT_FALSE(silent.Open());
  for (int i = 0; i < 20; ++i) {
    alive.ExpectNothingBefore("still here");
    std::this_thread::sleep_for(50ms);
  }
  // `silent` has not read at all: its session was closed and left the registry.
  EXPECT_EQ(server.Context().sessions.Count(), 1u);
  EXPECT_TRUE(silent.ReadError());
}

}  // namespace
}  // namespace ferncask::core::web
