/*
 * Exercises the certificate helpers: PKCS#1 RSA keys, a self-signed CA, the server and client
 * certificates it issues, a passwordless PKCS#12 bundle, P-256 public points and unpadded URL-safe
 * Base64. SetUpTestSuite makes the keys and two CA certificates once, keeping them in static
 * storage with a temporary directory for PEM files. Each certificate is parsed back with OpenSSL
 * and inspected field by field. The openssl command-line tool is also run on the written files, so
 * chain checks and PKCS#12 passwords are confirmed by a separate tool.
 */
#include "core/crypto/cert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/util/util.h"

namespace ferncask::core::crypto {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances the pointer it is given, so a local copy is passed; a failed parse is flagged
// here and still returned as null for the caller to ASSERT on.
X509Ptr Parse(const Bytes& der) {
  const uint8_t* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(cert);
  return cert;
}

// Produces slash-separated text such as /CN=Ferncask CA 0a1b, which the checks compare directly.
std::string NameText(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// ASN1_TIME_to_tm returns 1 on success; the result is printed as YYYY-MM-DD HH:MM:SS.
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The IP addresses of the subject alternative names, and the number of names of other kinds.
std::pair<std::vector<std::string>, int> AltNames(X509* cert) {
  std::vector<std::string> ips;
  int others = 0;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_IPADD) {
      ++others;
      continue;
    }
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    char text[INET6_ADDRSTRLEN] = "";
    // Four octets print as IPv4 and any other length as IPv6; the next check catches lengths that
    // are neither 4 nor 16.
    const int family = ip->length == 4 ? AF_INET : AF_INET6;
    EXPECT_TRUE(ip->length == 4 || ip->length == 16);
    EXPECT_NE(inet_ntop(family, ip->data, text, sizeof text), nullptr);
    ips.push_back(text);
  }
  GENERAL_NAMES_free(names);
  return {ips, others};
}

struct Command {
  int status;
  std::string output;
};

// Runs a shell command line, with its standard error folded into the output.
Command RunCommand(const std::string& command) {
  // Folding in 2>&1 lets openssl error text show up in failure messages.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  // Only a normal exit is reduced to its exit code; a signal or a failed wait gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  ASSERT_TRUE(out.good());
}

// One web CA with a production-size key and smaller server and client keys, made once for the
// whole suite (RSA key generation takes seconds).
class CertTest : public ::testing::Test {
 protected:
  // An ASSERT here only leaves this function, so SetUp checks keys_ and fails every test when
  // setup stopped early.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/fc-cert-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    // Without a size argument the CA key comes out at 4096 bits, which RsaKeysArePkcs1 checks.
    auto ca_key = GenerateRsaKey();
    auto server_key = GenerateRsaKey(2048);
    auto client_key = GenerateRsaKey(2048);
    auto other_key = GenerateRsaKey(2048);
    ASSERT_TRUE(ca_key.ok() && server_key.ok() && client_key.ok() && other_key.ok());
    auto ca_cert = IssueCaCert(*ca_key, "Ferncask CA 0a1b");
    // The second CA shares the first CA's name, so verifying against it shows that trust rests on
    // the key rather than the name.
    auto other_cert = IssueCaCert(*other_key, "Ferncask CA 0a1b");
    ASSERT_TRUE(ca_cert.ok() && other_cert.ok());
    keys_ = new Keys{*ca_key, *ca_cert, *server_key, *client_key, *other_key, *other_cert};
    WritePem("ca.pem", keys_->ca_cert);
    WritePem("other-ca.pem", keys_->other_cert);
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete keys_;
    dir_ = nullptr;
    keys_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(keys_, nullptr); }

  // The file is written only when PEM conversion succeeds; the path is returned either way.
  static fs::path WritePem(const std::string& name, const Bytes& cert) {
    auto pem = CertificatePem(cert);
    EXPECT_TRUE(pem.ok());
    const fs::path path = *dir_ / name;
    if (pem.ok()) WriteFile(path, pem->data(), pem->size());
    return path;
  }

  // The CA file is named relative to the suite directory, while the certificate is passed as a
  // full path.
  static Command Verify(const std::string& ca_file, const fs::path& cert) {
    return RunCommand("openssl verify -CAfile " + (*dir_ / ca_file).string() + " " + cert.string());
  }

  struct Keys {
    Bytes ca_key, ca_cert, server_key, client_key, other_key, other_cert;
  };
  static inline fs::path* dir_ = nullptr;
  static inline Keys* keys_ = nullptr;
};

// Checks shared by all three certificates.
void ExpectCommonProperties(X509* cert, const std::string& cn) {
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(NameText(X509_get_subject_name(cert)), "/CN=" + cn);
  EXPECT_EQ(TimeText(X509_get0_notBefore(cert)), "1970-01-01 00:00:00");
  EXPECT_EQ(TimeText(X509_get0_notAfter(cert)), "9999-12-31 23:59:59");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);

  // A positive serial of exactly 20 bytes.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_EQ(BN_num_bytes(serial), 20);
  EXPECT_EQ(BN_num_bits(serial), 159);
  BN_free(serial);

  // Every certificate, the CA included, has both the TLS server and TLS client extended usages and
  // a basic constraints extension.
  EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t{XKU_SSL_SERVER | XKU_SSL_CLIENT});
  EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_BCONS, 0u);
}

TEST_F(CertTest, RsaKeysArePkcs1) {
  for (const auto& [der, bits] : {std::pair(keys_->ca_key, 4096), {keys_->server_key, 2048}}) {
    EXPECT_TRUE(CheckRsaKey(der).ok());
    // RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... }; PKCS#8 would have an
    // algorithm SEQUENCE after the version.
    ASSERT_GT(der.size(), 10u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x82);  // two length bytes
    // Bytes 2 and 3 hold the length, so the version INTEGER 0 and the tag of the modulus begin at
    // offset 4.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 8), (Bytes{0x02, 0x01, 0x00, 0x02}));
    const uint8_t* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
    EVP_PKEY_free(key);
  }
  EXPECT_NE(keys_->server_key, keys_->client_key);

  Bytes truncated(keys_->server_key.begin(), keys_->server_key.end() - 1);
  Bytes trailing = keys_->server_key;
  trailing.push_back(0);
  // An empty buffer, an empty SEQUENCE, a key one byte short and a key with one extra byte all
  // give the same error, so the whole buffer must be exactly one key.
  for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x00}, truncated, trailing}) {
    Status s = CheckRsaKey(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid RSA private key");
  }
  // A key is refused as a certificate, and a truncated key stops CA issuance before any
  // certificate is built.
  EXPECT_EQ(CheckCertificate(keys_->server_key).error().text(), "invalid certificate");
  EXPECT_TRUE(CheckCertificate(keys_->ca_cert).ok());
  EXPECT_EQ(IssueCaCert(truncated, "x").error().text(), "invalid RSA private key");
}

TEST_F(CertTest, CaCertificate) {
  X509Ptr ca = Parse(keys_->ca_cert);
  ASSERT_TRUE(ca);
  ExpectCommonProperties(ca.get(), "Ferncask CA 0a1b");
  EXPECT_EQ(NameText(X509_get_issuer_name(ca.get())), "/CN=Ferncask CA 0a1b");
  // X509_check_ca returns 1 for a certificate marked as a CA; the last check verifies the
  // signature with the certificate's own public key.
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_key_usage(ca.get()),
            uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN});
  EXPECT_TRUE(AltNames(ca.get()).first.empty());
  EXPECT_EQ(AltNames(ca.get()).second, 0);
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1);  // self-signed

  // A second CA of another key has another serial number.
  X509Ptr other = Parse(keys_->other_cert);
  ASSERT_TRUE(other);
  // The two CAs share a name, so only their serial numbers tell them apart here.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(other.get())),
            0);

  const std::string pem = *CertificatePem(keys_->ca_cert);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // Searching from offset 1 skips the leading BEGIN, so any hit is a second block; 26 is the
  // length of the END line with its newline.
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);  // one block only
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
}

TEST_F(CertTest, ServerCertificate) {
  // The empty entry is skipped, and the remaining IPv4 and IPv6 addresses keep their order.
  const std::vector<std::string> ips = {"203.0.113.7", "", "192.168.1.10", "2001:db8::1",
                                        "fe80::1:2"};
  auto der = IssueServerCert(keys_->ca_key, keys_->ca_cert, keys_->server_key,
                             "Ferncask server 0a1b", ips);
  ASSERT_TRUE(der.ok()) << der.error().text();
  X509Ptr cert = Parse(*der);
  ASSERT_TRUE(cert);
  ExpectCommonProperties(cert.get(), "Ferncask server 0a1b");
  EXPECT_EQ(NameText(X509_get_issuer_name(cert.get())), "/CN=Ferncask CA 0a1b");
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  auto [listed, others] = AltNames(cert.get());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"203.0.113.7", "192.168.1.10", "2001:db8::1", "fe80::1:2"}));
  EXPECT_EQ(others, 0);

  const fs::path path = WritePem("server.pem", *der);
  Command ok = Verify("ca.pem", path);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, path.string() + ": OK\n");
  // Another CA with the same name does not vouch for it.
  Command other = Verify("other-ca.pem", path);
  // A same-named CA with a different key must fail, so the issuer match depends on the signature.
  EXPECT_NE(other.status, 0) << other.output;
  // The purpose checks of a TLS server pass as well.
  Command purpose = RunCommand("openssl verify -purpose sslserver -CAfile " +
                               (*dir_ / "ca.pem").string() + " " + path.string());
  EXPECT_EQ(purpose.status, 0) << purpose.output;
}

TEST_F(CertTest, ServerCertificateAddressLists) {
  struct Case {
    std::vector<std::string> ips;
    std::vector<std::string> listed;
  };
  // Empty strings are dropped wherever they appear; when none remain, the certificate has no
  // subject alternative name extension at all.
  const Case cases[] = {
      {{"", "192.168.1.10", "", ""}, {"192.168.1.10"}},
      {{}, {}},
      {{"", ""}, {}},
  };
  for (const Case& c : cases) {
    auto der = IssueServerCert(keys_->ca_key, keys_->ca_cert, keys_->server_key, "Ferncask server ",
                               c.ips);
    ASSERT_TRUE(der.ok());
    X509Ptr cert = Parse(*der);
    ASSERT_TRUE(cert);
    auto [listed, others] = AltNames(cert.get());
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1) >= 0, !c.listed.empty());
  }
  // A host name, a three-part address, an address with a zone suffix and one with a port are all
  // refused.
  for (const char* bad : {"localhost", "1.2.3", "fe80::1%eth0", "1.2.3.4:80"}) {
    auto der = IssueServerCert(keys_->ca_key, keys_->ca_cert, keys_->server_key, "s", {bad});
    ASSERT_FALSE(der.ok()) << bad;
    EXPECT_EQ(der.error().text(), "invalid IP address");
  }
  // The CA key must belong to the CA certificate.
  auto mismatched = IssueServerCert(keys_->other_key, keys_->ca_cert, keys_->server_key, "s", {});
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().text(), "CA key does not match CA certificate");
  // The server key given in the CA certificate slot fails the certificate check.
  EXPECT_EQ(
      IssueServerCert(keys_->ca_key, keys_->server_key, keys_->server_key, "s", {}).error().text(),
      "invalid certificate");
}

TEST_F(CertTest, ClientCertificateAndPkcs12) {
  auto der =
      IssueClientCert(keys_->ca_key, keys_->ca_cert, keys_->client_key, "Ferncask client 0a1b");
  ASSERT_TRUE(der.ok()) << der.error().text();
  X509Ptr cert = Parse(*der);
  ASSERT_TRUE(cert);
  ExpectCommonProperties(cert.get(), "Ferncask client 0a1b");
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  const fs::path pem = WritePem("client.pem", *der);
  Command ok = Verify("ca.pem", pem);
  EXPECT_EQ(ok.status, 0) << ok.output;
  Command purpose = RunCommand("openssl verify -purpose sslclient -CAfile " +
                               (*dir_ / "ca.pem").string() + " " + pem.string());
  EXPECT_EQ(purpose.status, 0) << purpose.output;

  auto p12 = ClientPkcs12(keys_->client_key, *der);
  ASSERT_TRUE(p12.ok()) << p12.error().text();
  const fs::path file = *dir_ / "client-certificate.p12";
  WriteFile(file, p12->data(), p12->size());
  // An empty password opens the bundle; the expected lines fix its MAC and encryption settings,
  // and a wrong password makes openssl fail.
  Command info = RunCommand("openssl pkcs12 -info -in " + file.string() + " -passin pass: -noout");
  EXPECT_EQ(info.status, 0) << info.output;
  for (const char* line :
       {"MAC: sha1, Iteration 1\n", "MAC length: 20, salt length: 8\n",
        "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n",
        "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"}) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line << info.output;
  }
  Command wrong =
      RunCommand("openssl pkcs12 -info -in " + file.string() + " -passin pass:x -noout");
  EXPECT_NE(wrong.status, 0);

  // The file holds exactly the client key and certificate, without a chain.
  const uint8_t* p = p12->data();
  PKCS12* parsed = d2i_PKCS12(nullptr, &p, static_cast<long>(p12->size()));
  ASSERT_NE(parsed, nullptr);
  EVP_PKEY* key = nullptr;
  X509* got = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // With the empty password, the bundle must yield this exact certificate, a key that matches it,
  // and no further certificates.
  ASSERT_EQ(PKCS12_parse(parsed, "", &key, &got, &chain), 1);
  EXPECT_EQ(X509_cmp(got, cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EXPECT_TRUE(chain == nullptr || sk_X509_num(chain) == 0);
  EVP_PKEY_free(key);
  X509_free(got);
  sk_X509_pop_free(chain, X509_free);
  PKCS12_free(parsed);

  auto mismatched = ClientPkcs12(keys_->server_key, *der);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().text(), "key does not match certificate");
}

TEST(P256, PublicPointsOfKnownScalars) {
  std::ifstream in(std::string(FERNCASK_TESTDATA) + "/webpush.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json data = nlohmann::json::parse(in);
  auto hex = [](const nlohmann::json& v) { return *util::HexDecode(v.get<std::string>()); };
  std::vector<nlohmann::json> cases = {data["rfc8291_example"]};
  for (const nlohmann::json& c : data["cases"]) cases.push_back(c);
  int checked = 0;
  for (const nlohmann::json& c : cases) {
    for (const char* who : {"ua", "as"}) {
      auto point = P256PublicPoint(hex(c[std::string(who) + "_private"]));
      ASSERT_TRUE(point.ok());
      EXPECT_EQ(*point, hex(c[std::string(who) + "_public"]));
      ++checked;
    }
  }
  // Each case checks two scalars, ua and as, so 12 checks mean the example plus five entries under
  // cases.
  EXPECT_EQ(checked, 12);
  const nlohmann::json& vapid = data["vapid_example"];
  auto point = P256PublicPoint(hex(vapid["private_scalar"]));
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(*point, hex(vapid["public_point"]));
  // The encoded public point of the VAPID example must equal its k string.
  EXPECT_EQ(Base64UrlEncode(*point), vapid["k"].get<std::string>());
}

TEST(P256, GenerateAndRefuse) {
  auto a = GenerateP256Key();
  auto b = GenerateP256Key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto point = P256PublicPoint(*a);
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(point->size(), 65u);
  // A private scalar is 32 bytes; its public point is 65 bytes and starts with 0x04, the
  // uncompressed form.
  EXPECT_EQ((*point)[0], 0x04);

  const Bytes order =
      *util::HexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // The last byte of order is 0x51, so subtracting 1 needs no borrow; this scalar just below order
  // is accepted, while order itself and the other listed inputs are refused.
  Bytes below = order;
  below[31] -= 1;
  EXPECT_TRUE(P256PublicPoint(below).ok());
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_TRUE(P256PublicPoint(one).ok());
  for (const Bytes& bad : {Bytes(32, 0), order, Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)}) {
    auto r = P256PublicPoint(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid P-256 private key");
  }
}

TEST(Base64Url, Cases) {
  // The output has no padding, so one byte gives two characters and four bytes give six; the last
  // case shows - and _ used in place of + and /.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{'f'}, "Zg"},
      {{'f', 'o'}, "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64UrlEncode(in), out);
}

}  // namespace
}  // namespace ferncask::core::crypto
