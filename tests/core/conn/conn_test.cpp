// The parcel connection over a socket pair: one end a Parconn, the other either a Parconn or
// the raw stream, so that tests can write exactly the bytes a peer (or an attacker) would.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/conn/conn.h"
#include "core/conn/test_node.h"
#include "core/crypto/crypto.h"
#include "core/store/store.h"

namespace ferncask::core::conn {
namespace {

using testnode::TempDir;

// The two connected ends of one socket pair.
struct Pair {
  Socket a, b;
};
// If socketpair fails, both Sockets are default-constructed. SOCK_CLOEXEC keeps the descriptors
// out of any child processes.
Pair SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {Socket(fds[0]), Socket(fds[1])};
}

// The outer parcel a writer with `secret` sends for `parcel`.
types::Net_SupParcel Seal(const Bytes& secret, const Bytes& id, const types::Net_Parcel& parcel) {
  // The payload is the encoded inner parcel sealed with AES-GCM under the secret. The HMAC-SHA256
  // covers the id and the payload together, so changing either one breaks the MAC.
  types::Net_SupParcel sup;
  sup.Id = id;
  sup.Payload = *crypto::AesGcmSeal(secret, types::Encode(parcel));
  sup.Hmac = *crypto::HmacSha256(secret, {sup.Id, sup.Payload});
  return sup;
}

Stream Raw(Socket s) {
  // A plain Stream, not a Parconn, is used for writing and reading hand-made records. The timeout
  // ends a stuck exchange instead of hanging the test.
  Stream raw(std::move(s));
  raw.ResetBounds();
  raw.SetTimeout(std::chrono::seconds(10));
  return raw;
}

void Send(Stream& raw, const types::Net_SupParcel& sup) {
  raw.AppendRecord(sup);
  // A failed ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(raw.Flush());
}

class ParconnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // All tests in the suite share one node opened in a temporary directory. own_ is that node's
    // peer id, and secret_ is a random 32-byte key.
    SetTimeouts({.io = std::chrono::seconds(10)});
    dir_ = new TempDir;
    ASSERT_TRUE(testnode::OpenNode(dir_->path()));
    own_ = store::PeerId();
    secret_ = *crypto::RandomBytes(32);
    // This node is its own peer here, so a connection it dials is identified by its reader.
    ASSERT_TRUE(testnode::PutPeer(own_, {.SharedSecret = secret_}));
  }
  static void TearDownTestSuite() {
    // The node is closed before its directory is deleted.
    testnode::CloseNode();
    delete dir_;
  }
  static uint64_t Now() { return SystemUnixNow(); }

  static inline TempDir* dir_ = nullptr;
  static inline Bytes own_;
  static inline Bytes secret_;
};

TEST_F(ParconnTest, DialledConnectionIdentifiesItselfAndWantsOneEcho) {
  Pair p = SocketPair();
  Parconn writer = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
  Stream raw = Raw(std::move(p.b));
  // Before the first Write, a dialled connection still owes both its peer id and an ack token.
  ASSERT_TRUE(writer.wantAck());
  ASSERT_TRUE(writer.setPeerId());

  std::thread peer([&] {
    // First parcel: id, MAC, payload, in key order; an ack token to echo.
    auto obj = raw.ReadObject();
    ASSERT_TRUE(obj);
    ASSERT_GE(obj->bytes.size(), 5u);
    EXPECT_EQ(Bytes(obj->bytes.begin(), obj->bytes.begin() + 5), (Bytes{0x83, 0xa1, 0x30, 0xc4, 0x40}));
    types::Net_SupParcel sup;
    ASSERT_TRUE(types::Decode(obj->bytes, sup));
    EXPECT_EQ(sup.Id, own_);
    EXPECT_EQ(sup.Hmac, *crypto::HmacSha256(secret_, {sup.Id, sup.Payload}));
    types::Net_Parcel parcel;
    ASSERT_TRUE(types::Decode(*crypto::AesGcmOpen(secret_, sup.Payload), parcel));
    EXPECT_EQ(parcel.Ac, 2);
    EXPECT_EQ(parcel.Pl, (Bytes{1, 2, 3}));
    EXPECT_NEAR(double(parcel.Ts), double(Now()), 2);  // the caller's 5 is replaced
    ASSERT_EQ(parcel.Ack.size(), 4u);
    // The echo is the token sealed under the shared secret, sent as a bare bin rather than a
    // parcel.
    raw.AppendBin(*crypto::AesGcmSeal(secret_, parcel.Ack));
    ASSERT_TRUE(raw.Flush());

    // Second parcel: neither id nor token.
    ASSERT_TRUE(raw.ReadRecord(sup));
    EXPECT_TRUE(sup.Id.empty());
    ASSERT_TRUE(types::Decode(*crypto::AesGcmOpen(secret_, sup.Payload), parcel));
    EXPECT_EQ(parcel.Ac, 5);
    EXPECT_TRUE(parcel.Ack.empty());
  });
  // This first Write succeeds only after the peer thread has sent the echo. After it, neither the
  // id nor a token is owed.
  EXPECT_TRUE(writer.Write(2, {1, 2, 3}, 5, {}));
  EXPECT_FALSE(writer.wantAck());
  EXPECT_FALSE(writer.setPeerId());
  EXPECT_TRUE(writer.Write(5, {9}, 0, {}));
  peer.join();
}

// The receiver learns the peer from the first parcel's id.
TEST_F(ParconnTest, TwoParconnsExchangeParcels) {
  Pair p = SocketPair();
  Parconn writer = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
  Parconn reader = NewReceiver(std::move(p.b));
  std::vector<types::Net_Parcel> got;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      auto parcel = reader.Read();
      ASSERT_TRUE(parcel) << parcel.error().text();
      got.push_back(*parcel);
    }
    types::Net_Bytes b;
    // The third parcel has action 3, so a ReadAlt expecting action 2 fails.
    EXPECT_EQ(reader.ReadAlt(2, b).error().text(), "read parcel with unexpected action");
    // An accepted connection answers on the same connection once identified.
    EXPECT_TRUE(reader.WriteAlt(7, types::Net_Bytes{.Bytes = {4, 2}}));
  });
  ASSERT_TRUE(writer.Write(2, {1}, 0, {}));
  // The reader's second Read returns this WriteAlt, which is why got[1] has action 7 and no token.
  ASSERT_TRUE(writer.WriteAlt(7, types::Net_Bytes{.Bytes = {7}}));
  ASSERT_TRUE(writer.Write(3, {}, 0, {}));
  types::Net_Bytes answer;
  ASSERT_TRUE(writer.ReadAlt(7, answer));
  EXPECT_EQ(answer.Bytes, (Bytes{4, 2}));
  t.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Ac, 2);
  EXPECT_EQ(got[0].Ack.size(), 4u);
  EXPECT_EQ(got[1].Ac, 7);
  EXPECT_TRUE(got[1].Ack.empty());
  EXPECT_EQ(reader.PeerId, own_);
}

TEST_F(ParconnTest, TimeStampWindowIsInclusive) {
  // The receiver's clock is fixed at t0. Offsets of up to 120 seconds either way pass, and 121
  // seconds fails.
  const uint64_t t0 = 1'800'000'000;
  struct Case {
    int64_t offset;
    bool ok;
  } cases[] = {{-121, false}, {-120, true}, {0, true}, {120, true}, {121, false}};
  for (const Case& c : cases) {
    Pair p = SocketPair();
    Parconn reader = NewReceiver(std::move(p.b));
    reader.SetClock([&] { return t0; });
    Stream raw = Raw(std::move(p.a));
    Send(raw, Seal(secret_, own_, {.Ac = 2, .Ts = uint64_t(int64_t(t0) + c.offset)}));
    auto parcel = reader.Read();
    EXPECT_EQ(parcel.ok(), c.ok) << c.offset;
    if (!c.ok) {
      EXPECT_EQ(parcel.error().text(), "unix time failed bounds check") << c.offset;
    }
  }
  // The writer stamps with its own clock whatever the caller gives.
  Pair p = SocketPair();
  Parconn writer = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
  // The writer stamps t0 + 121 although the caller passes t0. The reader rejects that stamp and
  // closes without echoing, so the writer's wait for the echo ends with EOF.
  writer.SetClock([&] { return t0 + 121; });
  Parconn reader = NewReceiver(std::move(p.b));
  reader.SetClock([&] { return t0; });
  std::thread t([&] {
    auto parcel = reader.Read();
    ASSERT_FALSE(parcel);
    EXPECT_EQ(parcel.error().text(), "unix time failed bounds check");
    (void)reader.Close();  // dropped without an echo
  });
  auto st = writer.Write(2, {}, t0, {});
  t.join();
  EXPECT_EQ(st.error().text(), "EOF");
}

TEST_F(ParconnTest, AnyTamperedByteFailsTheMac) {
  // The tampered copies flip one bit of each HMAC byte and the high bit of each payload byte.
  // Every case must be reported as a MAC failure.
  const types::Net_Parcel parcel{.Ac = 2, .Pl = {1, 2, 3}, .Ts = Now(), .Ack = {1, 2, 3, 4}};
  const types::Net_SupParcel good = Seal(secret_, own_, parcel);
  std::vector<types::Net_SupParcel> tampered;
  for (size_t i = 0; i < good.Hmac.size(); ++i) {
    tampered.push_back(good);
    tampered.back().Hmac[i] ^= 0x01;
  }
  for (size_t i = 0; i < good.Payload.size(); ++i) {
    tampered.push_back(good);
    tampered.back().Payload[i] ^= 0x80;
  }
  for (const auto& sup : tampered) {
    Pair p = SocketPair();
    Parconn reader = NewReceiver(std::move(p.b));
    Stream raw = Raw(std::move(p.a));
    Send(raw, sup);
    auto got = reader.Read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "HMAC failed equality check");
    (void)reader.Close();
    // The token was not echoed.
    auto echo = raw.ReadObject();
    ASSERT_FALSE(echo);
    EXPECT_EQ(echo.error().text(), "EOF");
  }

  // On an identified connection a changed id byte fails too: the id is part of the MAC.
  Pair p = SocketPair();
  Parconn reader = NewReceiver(std::move(p.b));
  Stream raw = Raw(std::move(p.a));
  Send(raw, Seal(secret_, own_, {.Ac = 2, .Ts = Now()}));
  ASSERT_TRUE(reader.Read());
  types::Net_SupParcel second = Seal(secret_, own_, {.Ac = 3, .Ts = Now()});
  // A single id bit is flipped; the payload and MAC are left unchanged.
  second.Id[17] ^= 0x04;
  Send(raw, second);
  auto got = reader.Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "HMAC failed equality check");
}

// Once identified, the connection checks later parcels with the first peer's secret and keeps its
// PeerId, whatever id a later parcel carries.
TEST_F(ParconnTest, LaterParcelsUseTheFirstPeersSecretWhateverTheirId) {
  const Bytes otherId = *crypto::RandomBytes(64);
  const Bytes otherSecret = *crypto::RandomBytes(32);
  ASSERT_TRUE(testnode::PutPeer(otherId, {.SharedSecret = otherSecret}));

  Pair p = SocketPair();
  Parconn reader = NewReceiver(std::move(p.b));
  Stream raw = Raw(std::move(p.a));
  Send(raw, Seal(secret_, own_, {.Ac = 2, .Ts = Now()}));
  ASSERT_TRUE(reader.Read());

  // Sealed with the first peer's secret, the other id bytes inside the MAC: accepted.
  Send(raw, Seal(secret_, otherId, {.Ac = 3, .Ts = Now()}));
  auto got = reader.Read();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Ac, 3);
  EXPECT_EQ(reader.PeerId, own_);
  EXPECT_EQ(reader.PeerNet->SharedSecret, secret_);

  // Sealed with the secret of the peer the id names: refused.
  Send(raw, Seal(otherSecret, otherId, {.Ac = 3, .Ts = Now()}));
  got = reader.Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "HMAC failed equality check");
}

TEST_F(ParconnTest, ReadRefusesIncompleteOrUnknownSenders) {
  const Bytes noNetId = *crypto::RandomBytes(64);
  // A bucket created under the peers bucket for this id, with nothing put in it.
  ASSERT_TRUE(db::Store()->Update([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kPeersBucket)->CreateBucketIfNotExists(noNetId).ok() ? Ok() : Error("x");
  }));
  const Bytes noSecretId = *crypto::RandomBytes(64);
  // A peer record with network fields but no shared secret.
  ASSERT_TRUE(testnode::PutPeer(noSecretId, {.NetPort = 4004, .Ipv4Public = "1.2.3.4"}));

  const types::Net_SupParcel good = Seal(secret_, own_, {.Ac = 2, .Ts = Now()});
  auto withId = [&](const Bytes& id) {
    types::Net_SupParcel s = good;
    s.Id = id;
    return s;
  };
  struct Case {
    types::Net_SupParcel sup;
    std::string error;
  } cases[] = {
      {{}, "SupParcel missing fields"},
      {{.Hmac = good.Hmac}, "SupParcel missing fields"},
      {{.Payload = good.Payload}, "SupParcel missing fields"},
      {{.Id = own_, .Hmac = good.Hmac, .Handshake = {0x80}}, "SupParcel missing fields"},
      {withId({}), "peer id missing"},
      {withId(*crypto::RandomBytes(64)), "bucket path reached nil segment"},
      {withId(noNetId), "peer not found in DB"},
      {withId(noSecretId), "peer metadata missing"},
  };
  for (const Case& c : cases) {
    Pair p = SocketPair();
    Parconn reader = NewReceiver(std::move(p.b));
    Stream raw = Raw(std::move(p.a));
    Send(raw, c.sup);
    auto got = reader.Read();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    // No failure leaves a partly identified connection.
    EXPECT_TRUE(reader.PeerId.empty());
  }
}

TEST_F(ParconnTest, WriteChecks) {
  Pair p = SocketPair();
  Parconn accepted = NewReceiver(std::move(p.b));
  // An accepted connection cannot write until a Read has identified its peer.
  EXPECT_EQ(accepted.Write(2, {}, 0, {}).error().text(), "peer is nil");

  Parconn dialled = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
  // An action of 0 is refused. Since nothing is sent, the id and ack token are still owed.
  EXPECT_EQ(dialled.Write(0, {1}, 0, {}).error().text(), "parcel missing action field");
  EXPECT_TRUE(dialled.wantAck());  // still owed by the next Write
  EXPECT_TRUE(dialled.setPeerId());
}

// Challenge sends a parcel with action 4 and payload {0x80} that carries a 4-byte token. Only that
// exact token, sealed under the shared secret, passes. Every failure must also close the socket.
TEST_F(ParconnTest, ChallengeNeedsTheRightEcho) {
  struct Case {
    std::string name;
    std::function<void(Stream&, const Bytes& token)> answer;
    std::string error;  // empty: success
  } cases[] = {
      {"right", [&](Stream& raw, const Bytes& token) {
         raw.AppendBin(*crypto::AesGcmSeal(secret_, token));
         (void)raw.Flush();
       }, ""},
      {"other token", [&](Stream& raw, const Bytes&) {
         raw.AppendBin(*crypto::AesGcmSeal(secret_, Bytes{1, 2, 3, 4}));
         (void)raw.Flush();
       }, "parcel failed ack check"},
      {"empty token", [&](Stream& raw, const Bytes&) {
         raw.AppendBin(*crypto::AesGcmSeal(secret_, Bytes{}));
         (void)raw.Flush();
       }, "parcel failed ack check"},
      {"closed", [&](Stream& raw, const Bytes&) { raw.Close(); }, "EOF"},
  };
  for (auto& c : cases) {
    Pair p = SocketPair();
    Parconn dialled = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
    Stream raw = Raw(std::move(p.b));
    std::thread peer([&] {
      types::Net_SupParcel sup;
      ASSERT_TRUE(raw.ReadRecord(sup));
      types::Net_Parcel parcel;
      ASSERT_TRUE(types::Decode(*crypto::AesGcmOpen(secret_, sup.Payload), parcel));
      EXPECT_EQ(parcel.Ac, 4);
      EXPECT_EQ(parcel.Pl, Bytes{0x80});
      EXPECT_EQ(parcel.Ack.size(), 4u);
      c.answer(raw, parcel.Ack);
    });
    Status st = dialled.Challenge();
    peer.join();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      // The failed connection is closed.
      EXPECT_FALSE(dialled.stream().socket().open()) << c.name;
    }
  }

  // An echo that does not decrypt is the cipher's error, and closes the connection too.
  Pair p = SocketPair();
  Parconn dialled = NewDialled(std::move(p.a), own_, {.SharedSecret = secret_});
  Stream raw = Raw(std::move(p.b));
  std::thread peer([&] {
    types::Net_SupParcel sup;
    ASSERT_TRUE(raw.ReadRecord(sup));
    // Thirty-two bytes of 7 do not open under the secret, so the cipher's own error is returned
    // instead of the ack check's message.
    raw.AppendBin(Bytes(32, 7));
    (void)raw.Flush();
  });
  Status st = dialled.Challenge();
  peer.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "parcel failed ack check");
  EXPECT_FALSE(dialled.stream().socket().open());
}

// Writes `bytes` from a thread (the reader may stop early and close) and returns what Read gave.
Result<types::Net_Parcel> ReadAfterRawBytes(Bytes bytes) {
  Pair p = SocketPair();
  Parconn reader = NewReceiver(std::move(p.b));
  Socket writer = std::move(p.a);
  // The timeout lets a write blocked on a reader that stopped early end, instead of leaving the
  // thread unjoinable.
  writer.SetTimeout(std::chrono::seconds(20));
  std::thread t([&] {
    (void)writer.WriteAll(bytes);
    writer.Close();
  });
  auto got = reader.Read();
  (void)reader.Close();
  t.join();
  return got;
}

TEST_F(ParconnTest, GarbageAndOversizedInputEndTheReadCleanly) {
  // Fixed-seed noise makes the failing input reproducible.
  std::mt19937 rng(7);
  Bytes noise(4096);
  for (auto& b : noise) b = uint8_t(rng());
  const Bytes inputs[] = {
      noise,
      {0xc1},                                   // no MessagePack value
      {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01},     // an array that claims 4 billion entries
      {0xc6, 0xff, 0xff, 0xff, 0xff, 0x00},     // a bin that claims 4 GiB
      {0xc4, 0x02, 0x01, 0x02},                 // a whole object, but not a parcel
      {0x81, 0xa1, 0x32},                       // cut short
  };
  for (const Bytes& input : inputs) {
    auto got = ReadAfterRawBytes(input);
    // Each input must fail without hanging, whatever it claims to contain.
    EXPECT_FALSE(got);
  }
  auto got = ReadAfterRawBytes({0x81, 0xa1, 0x32, 0xc4, 0x05, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "too few bytes left to read object at Payload");
  // Nothing written before the close gives a plain EOF.
  got = ReadAfterRawBytes({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "EOF");

  // An outer parcel of exactly the read bound is read whole (and then refused for its
  // content); one byte more is cut off by the bound.
  auto parcelOfSize = [](size_t total) {
    Bytes out{0x82, 0xa1, 0x31, 0xc4, 0x20};
    out.resize(out.size() + 32, 0x11);
    out.insert(out.end(), {0xa1, 0x32, 0xc6});
    // The fixed part is 40 bytes, and the 4-byte length makes a 44-byte header. The length field
    // is set to total - 44, and the buffer is then padded to exactly total bytes.
    const size_t header = out.size() + 4;
    const uint32_t n = uint32_t(total - header);
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.resize(total, 0x22);
    return out;
  };
  got = ReadAfterRawBytes(parcelOfSize(kReadBound));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "peer id missing");
  // One byte past the bound is cut off, so the last value appears short.
  got = ReadAfterRawBytes(parcelOfSize(kReadBound + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "too few bytes left to read object at Payload");
}

TEST(Stream, ScanFindsObjectEndsInPieces) {
  // A map with a nested array and a bin, fed one byte at a time.
  Bytes obj{0x82, 0xa1, 0x30, 0x92, 0x01, 0xcd, 0x01, 0x00, 0xa1, 0x31, 0xc4, 0x03, 7, 8, 9};
  size_t pos = 0;
  // pos and pending carry the scan state across calls, starting with one value outstanding. Each
  // call resumes where the previous prefix ended.
  uint64_t pending = 1;
  for (size_t n = 1; n < obj.size(); ++n) {
    // No proper prefix contains a complete value.
    EXPECT_EQ(detail::ScanValues(std::span(obj).first(n), pos, pending), 0) << n;
  }
  // The whole object completes exactly one value and leaves pos at its end.
  EXPECT_EQ(detail::ScanValues(obj, pos, pending), 1);
  EXPECT_EQ(pos, obj.size());
}

TEST(Stream, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("192.168.1.2", 4004), "192.168.1.2:4004");
  // An IPv6 host is put in brackets, so the colon before the port stays unambiguous.
  EXPECT_EQ(JoinHostPort("fd00::1", 4004), "[fd00::1]:4004");
}

}  // namespace
}  // namespace ferncask::core::conn
