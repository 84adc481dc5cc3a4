/*
 * Tests Fn_WebUp_ContactCode, the web handler that turns this node's details into a contact code,
 * shows the fields of a code, and imports a code as a stored candidate. A contact code is hex text
 * of an encoded Candidate, and CodeOf builds codes in that form. The fixture opens a fresh node
 * and sets fixed port and address settings, restoring the old settings in TearDown. Listener gives
 * a loopback port where an import's outgoing connection attempt can be seen. A request with
 * several fields set is handled as Import first, then Decode, then Generate, and answers go only
 * to the calling connection.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

#include "core/config/config.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/task/task.h"
#include "core/util/util.h"
#include "core/web/contacts.h"
#include "support/web_fixture.h"

namespace ferncask::core::web {
namespace {

using testsupport::TempNode;
using testsupport::WebSessions;

// A TCP listener on the loopback address that takes and drops connections, to see handshakes
// being started.
class Listener {
 public:
  // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back;
  // if any step fails port_ stays 0, which the import test checks.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

  // Accepts one connection within the timeout and closes it; false when none came.
  bool AcceptOne(int timeoutMs = 5000) {
    // Waits for a pending connection and returns false on timeout or poll error.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    // The connection is closed at once, since only the fact that one was attempted matters.
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string Upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 0x7f.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Lowercase hex of the encoded record, the same form the handler generates.
std::string CodeOf(const types::Candidate& c) { return util::HexEncode(types::Encode(c)); }

// Unlike a raw dump, values that fail to decode are skipped, so only valid candidates are counted.
std::vector<types::Candidate> StoredCandidates() {
  std::vector<types::Candidate> out;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kCandidatesBucket)->ForEach([&](kv::Bytes, std::optional<kv::Bytes> v) {
      types::Candidate c;
      if (v && types::Decode(*v, c)) out.push_back(c);
      return Ok();
    });
  });
  return out;
}

class ContactCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.ok());
    // Saved so TearDown can put the settings back for later tests.
    saved = config::Active().Get();
    config::Active().Update([](config::Config& c) {
      c.NetPort = 4321;
      c.Ipv4Public = "203.0.113.9";
      // Empty addresses must come through as empty fields in the generated code.
      c.Ipv4Private = "";
      c.Ipv6Public = "";
      c.Ipv6Private = "fd00::9";
    });
  }
  void TearDown() override { config::Active().Set(saved); }

  Status Call(const types::WebUp_ContactCode& up) {
    return Fn_WebUp_ContactCode(s.web, s.Conn(0), types::Encode(up));
  }
  std::vector<types::WebDown_ContactCode> Answers() const {
    return s.conns[0]->Records<types::WebDown_ContactCode>(4);
  }

  TempNode node;
  WebSessions s;
  config::Config saved;
};

TEST_F(ContactCodeTest, GenerateWritesThisNodesCandidateWithNewestKey) {
  // Creates a key pair, then reads the entry with the highest key, which the handler treats as the
  // newest.
  ASSERT_TRUE(task::AsymmetricKeyPairs());
  types::Ed25519KeyPair newest;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    auto last = tx.Bucket(db::kKeyPairsBucket)->Cursor().Last();
    if (last) (void)types::Decode(last->value, newest);
    return Ok();
  });
  ASSERT_EQ(newest.PublicKey.size(), 32u);

  // Unix seconds taken before the call, so Created must lie between this and the time after the
  // answer.
  const uint64_t before = datetime::ToUnix(datetime::Now());
  ASSERT_TRUE(Call({.Generate = "Bob"}));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
  const std::string code = answers[0].Generated;
  EXPECT_FALSE(answers[0].ImportOk);
  EXPECT_EQ(answers[0].ImportMsg, "");
  // A Generate answer fills only Generated; the import and decode fields stay at their defaults.
  EXPECT_EQ(answers[0].Decoded, types::WebDown_ContactCode__Decoded{});

  // Lowercase hex of a map of the six known fields: port, two addresses, name, key, created.
  EXPECT_EQ(code, util::HexEncode(util::HexDecode(code).value()));
  EXPECT_EQ(code.substr(0, 2), "86");
  types::Candidate c;
  ASSERT_TRUE(types::Decode(util::HexDecode(code).value(), c));
  EXPECT_EQ(c.NetPort, 4321);
  EXPECT_EQ(c.Ipv4Public, "203.0.113.9");
  EXPECT_EQ(c.Ipv4Private, "");
  EXPECT_EQ(c.Ipv6Public, "");
  EXPECT_EQ(c.Ipv6Private, "fd00::9");
  EXPECT_EQ(c.Name, "Bob");
  EXPECT_EQ(c.PublicKey, newest.PublicKey);
  EXPECT_GE(c.Created, before);
  EXPECT_LE(c.Created, datetime::ToUnix(datetime::Now()));
  // Generating writes nothing to the candidates bucket.
  EXPECT_TRUE(StoredCandidates().empty());  // generating stores nothing
}

TEST_F(ContactCodeTest, GenerateNameHintLimits) {
  ASSERT_TRUE(task::AsymmetricKeyPairs());
  struct Case {
    std::string hint;
    bool generated;
  };
  // A name of 128 characters is accepted, while 129 characters or an empty name give an
  // all-default answer with a successful status.
  const Case cases[] = {{std::string(128, 'n'), true}, {std::string(129, 'n'), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint.size());
    s.ClearAll();
    ASSERT_TRUE(Call({.Generate = c.hint}));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    if (c.generated) {
      EXPECT_FALSE(answers[0].Generated.empty());
    } else {
      EXPECT_EQ(answers[0], types::WebDown_ContactCode{});
    }
  }
}

TEST_F(ContactCodeTest, GenerateFailsWithoutUsableKeyPair) {
  // A fresh node before its daily run has no key pair.
  Status st = Call({.Generate = "Bob"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "public key not found");

  // The newest pair decides, even when an older one would do.
  ASSERT_TRUE(task::AsymmetricKeyPairs());
  // A pair with no public key is put under nine 0xff bytes so the cursor finds it last; generation
  // then fails with "invalid public key" although a valid pair exists.
  ASSERT_TRUE(db::Store()->Update([](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kKeyPairsBucket)
        ->Put(Bytes(9, 0xff), types::Encode(types::Ed25519KeyPair{.PrivateKey = Bytes(64, 1)}));
  }));
  st = Call({.Generate = "Bob"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid public key");
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

TEST_F(ContactCodeTest, DecodeShowsFieldsInEitherCase) {
  const types::Candidate c{.NetPort = 4004,
                           .Ipv6Public = "2001:db8::1",
                           .Name = "Carol",
                           .PublicKey = Bytes(32, 0xAB),
                           .Created = 1700000000};
  std::string key;
  // The decoded key is shown as lowercase hex: "ab" repeated 32 times.
  for (int i = 0; i < 32; i++) key += "ab";
  const types::WebDown_ContactCode__Decoded want{.NetPort = 4004,
                                                 .Ipv6Public = "2001:db8::1",
                                                 .Name = "Carol",
                                                 .PublicKey = key,
                                                 .Created = 1700000000};
  // Both lowercase and uppercase codes decode to the same fields.
  for (const std::string& code : {CodeOf(c), Upper(CodeOf(c))}) {
    s.ClearAll();
    ASSERT_TRUE(Call({.Decode = code}));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (types::WebDown_ContactCode{.Decoded = want}));
  }
  // Decoding writes nothing to the candidates bucket.
  EXPECT_TRUE(StoredCandidates().empty());
}

TEST_F(ContactCodeTest, DecodeOfBadCodeFailsWithoutAnswer) {
  // Odd length, a non-hex digit, and hex that is not a record each fail the call.
  for (const std::string& code : {std::string("8"), std::string("zz"), std::string("c1")}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(Call({.Decode = code}));
  }
  // Decode failures give no answer at all, unlike import failures, which still answer.
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

TEST_F(ContactCodeTest, ImportStoresCandidateAndStartsHandshake) {
  Listener peer;
  ASSERT_NE(peer.port(), 0);
  // Points at the loopback listener so the outgoing connection can be seen.
  const types::Candidate c{.NetPort = peer.port(),
                           .Ipv4Public = "127.0.0.1",
                           .Name = "Dave",
                           .PublicKey = Bytes(32, 0x5d),
                           .Created = 1700000000};

  // The same code twice (once in uppercase): one candidate, two handshakes.
  for (const std::string& code : {CodeOf(c), Upper(CodeOf(c))}) {
    s.ClearAll();
    ASSERT_TRUE(Call({.Import = code}));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (types::WebDown_ContactCode{.ImportOk = true,
                                                      .ImportMsg = "Successfully imported ContactCode"}));
    EXPECT_EQ(s.conns[1]->Count(), 0u);
    // Waits up to the default five seconds for the attempt to arrive.
    EXPECT_TRUE(peer.AcceptOne()) << "no handshake was started";
  }
  auto stored = StoredCandidates();
  ASSERT_EQ(stored.size(), 1u);
  // The stored record matches the input field for field.
  EXPECT_EQ(stored[0], c);
}

TEST_F(ContactCodeTest, ImportOfUnreachableCodeStillSucceeds) {
  // Port 1 on the loopback address is used with nothing set up to listen; the import still reports
  // success and stores the candidate.
  const types::Candidate c{.NetPort = 1, .Ipv4Private = "127.0.0.1", .PublicKey = Bytes(32, 0x6e)};
  ASSERT_TRUE(Call({.Import = CodeOf(c)}));
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_TRUE(Answers()[0].ImportOk);
  EXPECT_EQ(StoredCandidates().size(), 1u);
}

TEST_F(ContactCodeTest, ImportFailuresAnswerErrorAndStoreNothing) {
  types::Candidate noKey{.NetPort = 4004, .Ipv4Public = "127.0.0.1", .Name = "Eve", .Created = 5};
  struct Case {
    std::string name;
    std::string code;
    std::string err;  // empty: any error
  };
  // Each failure returns an error status but still answers with the fixed error message and
  // ImportOk false.
  const Case cases[] = {
      {"no public key", CodeOf(noKey), "invalid public key"},
      {"not hex", "8g", ""},
      {"not a record", "c1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.ClearAll();
    Status st = Call({.Import = c.code});
    ASSERT_FALSE(st);
    // Hex and decode errors come from lower layers, so only the key error text is pinned.
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().text(), c.err);
    }
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (types::WebDown_ContactCode{.ImportMsg = "Error parsing ContactCode"}));
  }
  EXPECT_TRUE(StoredCandidates().empty());
}

TEST_F(ContactCodeTest, ImportTakesPrecedenceOverDecodeAndGenerate) {
  const types::Candidate c{.NetPort = 1, .Ipv4Public = "127.0.0.1", .PublicKey = Bytes(32, 0x7f)};
  // With all three fields set, only Import runs, so Decoded stays empty.
  ASSERT_TRUE(Call({.Generate = "x", .Decode = CodeOf(c), .Import = CodeOf(c)}));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ImportOk);
  EXPECT_EQ(answers[0].Decoded, types::WebDown_ContactCode__Decoded{});

  s.ClearAll();
  // No key pair exists in this test, so Generate would fail if it ran; Decode wins, Generated
  // stays empty and the decoded key is lowercase hex.
  ASSERT_TRUE(Call({.Generate = "x", .Decode = CodeOf(c)}));  // no key pair needed to decode
  answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Generated, "");
  EXPECT_EQ(answers[0].Decoded.PublicKey, util::HexEncode(c.PublicKey));
}

}  // namespace
}  // namespace ferncask::core::web
