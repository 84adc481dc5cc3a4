/*
 * Tests the node's key and certificate store. The first start generates a peer ID, a web CA,
 * server and client certificates and a VAPID key pair, stores them in the database and writes
 * files to the data directory; later starts generate nothing. Stores to the database are deferred,
 * so tests call WaitForDeferredStores before reading the database directly and before closing it.
 * The fixture captures the log to see what a start generated, and openssl on the command line
 * checks the written certificates and the PKCS#12 file.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/cli/cli.h"
#include "core/config/config.h"
#include "core/crypto/cert.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/util/util.h"

namespace ferncask::core::store {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command line tool and returns its standard output and error; status in `rc`.
std::string RunTool(const std::string& command, int& rc) {
  std::string out;
  // stderr is redirected into the pipe so tool errors show up in the returned text.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the wait status, which is 0 when the tool exits with code 0.
  rc = pclose(p);
  return out;
}

Bytes StoredValue(const uint8_t key) {
  Bytes out;
  EXPECT_TRUE(db::Store()->View([&](kv::Tx& tx) -> Status {
    // The single byte is the whole key; a missing value leaves the result empty, which the tests
    // read as not stored.
    auto v = tx.Bucket(db::kServerBucket)->Get(Bytes{key});
    if (v) out.assign(v->begin(), v->end());
    return Ok();
  }).ok());
  return out;
}

// A data directory of its own per test; RSA keys of 2048 bits keep the tests quick.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferncask-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    datadir::SetDataDir(dir_);
    config::Active().Set(config::InitialActiveConfig());
    log::SetOutput(log_);
    ASSERT_TRUE(db::InitDb().ok());
  }
  void TearDown() override {
    // Waits for deferred stores first, so none is still writing when the database closes.
    WaitForDeferredStores();
    db::CloseDb();
    log::ResetOutput();
    fs::remove_all(dir_);
  }

  Status Start() {
    // Clears the captured log so Log() shows only what this start wrote.
    log_.str("");
    return InitStore({.rsaBits = 2048});
  }

  // The logged messages without date and time.
  std::string Log() const {
    std::string records;
    std::istringstream in(log_.str());
    // Drops the first 20 characters of each line, the timestamp prefix.
    for (std::string line; std::getline(in, line);) records += line.substr(20) + "\n";
    return records;
  }

  std::string dir_;
  std::ostringstream log_;
};

TEST_F(StoreTest, FirstStartCreatesEverythingLaterStartsNothing) {
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Log(),
            "INFO generating peer ID\n"
            "INFO generating web CA RSA key pair\n"
            "INFO generating web CA cert\n"
            "INFO generating web server RSA key pair\n"
            "INFO generating web server cert signed by CA\n"
            "INFO generating web client RSA key pair\n"
            "INFO generating web client cert signed by CA\n"
            "INFO generating VAPID ECDSA-P256 key pair\n");
  // Waits so the values stored during the start can be read directly from the database.
  WaitForDeferredStores();
  for (uint8_t key : {0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}) {
    EXPECT_FALSE(StoredValue(key).empty()) << int(key);
  }
  EXPECT_EQ(StoredValue(0x06), WebServer()->cert);
  EXPECT_EQ(PeerId().size(), 64u);
  EXPECT_EQ(PeerId(), StoredValue(0x01));
  // ShortId is the first four hex digits of the peer ID, that is its first two bytes.
  EXPECT_EQ(ShortId(), util::HexEncode(PeerId()).substr(0, 4));
  EXPECT_EQ(VapidPublicKey().size(), 65u);
  // 0x04 marks an uncompressed P-256 point: one prefix byte and two 32-byte coordinates.
  EXPECT_EQ(VapidPublicKey()[0], 0x04);
  EXPECT_EQ(VapidPublicKeyBase64().size(), 87u);  // 65 bytes, unpadded base64url

  const auto perms = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(dir_ + "/certificate-authority.pem"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms(dir_ + "/client-certificate.p12"), fs::perms::owner_read | fs::perms::owner_write);
  // The files are owner read-write only, and the downloads directory is owner-only as well.
  EXPECT_EQ(perms(dir_ + "/downloads"), fs::perms::owner_all);

  // A later start creates nothing and leaves the files alone, even edited ones.
  std::ofstream(dir_ + "/certificate-authority.pem") << "edited";
  const Bytes peerId = PeerId();
  const std::string p12 = ReadFile(dir_ + "/client-certificate.p12");
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(ReadFile(dir_ + "/certificate-authority.pem"), "edited");
  EXPECT_EQ(ReadFile(dir_ + "/client-certificate.p12"), p12);
  EXPECT_EQ(PeerId(), peerId);
}

TEST_F(StoreTest, CertificatesVerifyAndListTheConfiguredAddresses) {
  config::Active().SetIpv4Private("192.168.1.10");
  ASSERT_TRUE(Start().ok());
  const std::string server = dir_ + "/server.pem", client = dir_ + "/client.pem";
  std::ofstream(server) << std::string(crypto::CertificatePem(WebServer()->cert).value());
  std::ofstream(client) << std::string(crypto::CertificatePem(WebClient().cert).value());
  int rc = 0;
  const std::string ca = dir_ + "/certificate-authority.pem";
  EXPECT_EQ(RunTool("openssl verify -CAfile " + ca + " " + server + " " + client, rc),
            server + ": OK\n" + client + ": OK\n");
  EXPECT_EQ(rc, 0);

  std::string text = RunTool("openssl x509 -noout -ext subjectAltName -in " + server, rc);
  EXPECT_NE(text.find("IP Address:192.168.1.10"), std::string::npos) << text;
  // Only IP names go into the subject alternative names; there is no DNS entry.
  EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 0) << text;  // exactly one name
  text = RunTool("openssl x509 -noout -subject -in " + server, rc);
  EXPECT_EQ(text, "subject=CN = Ferncask server " + ShortId() + "\n");

  text = RunTool("openssl pkcs12 -info -noout -passin pass: -in " + dir_ + "/client-certificate.p12", rc);
  EXPECT_EQ(rc, 0) << text;
  // The PKCS#12 file opens with an empty password, and these checks pin its MAC and encryption
  // settings.
  EXPECT_NE(text.find("MAC: sha1, Iteration 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos);
  EXPECT_NE(text.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos);

  // A changed address gets a new server certificate, from the same key and CA.
  config::Active().SetIpv6Private("fd00::1");
  const Bytes before = WebServer()->cert;
  // Regenerating reads the current active config, so the new IPv6 address gets into the names.
  ASSERT_TRUE(GenerateWebServerCert().ok());
  WaitForDeferredStores();
  EXPECT_NE(WebServer()->cert, before);
  EXPECT_EQ(StoredValue(0x06), WebServer()->cert);
  std::ofstream(server) << std::string(crypto::CertificatePem(WebServer()->cert).value());
  text = RunTool("openssl x509 -noout -ext subjectAltName -in " + server, rc);
  // openssl prints IPv6 addresses uncompressed and in upper case.
  EXPECT_NE(text.find("IP Address:192.168.1.10, IP Address:FD00:0:0:0:0:0:0:1"), std::string::npos) << text;
}

TEST_F(StoreTest, DeleteCertificatesGivesANewCaForTheSameIdentity) {
  ASSERT_TRUE(Start().ok());
  WaitForDeferredStores();
  const Bytes peerId = PeerId(), caKey = WebCa().key, caCert = WebCa().cert;
  // The database is closed before the command line tool runs on the data directory.
  db::CloseDb();
  std::ostringstream out;
  ASSERT_EQ(cli::RunDataCommand("delete-certificates", out), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/certificate-authority.pem"));
  ASSERT_TRUE(db::InitDb().ok());
  ASSERT_TRUE(Start().ok());
  // Deleting certificates keeps the identity: there is no new peer ID, but a new CA key and
  // certificate.
  EXPECT_EQ(Log().find("generating peer ID"), std::string::npos);
  EXPECT_NE(Log().find("generating web CA RSA key pair"), std::string::npos);
  EXPECT_EQ(PeerId(), peerId);
  EXPECT_NE(WebCa().key, caKey);
  EXPECT_NE(WebCa().cert, caCert);
  int rc = 0;
  const std::string subject = RunTool("openssl x509 -noout -subject -in " + dir_ + "/certificate-authority.pem", rc);
  EXPECT_EQ(subject, "subject=CN = Ferncask CA " + ShortId() + "\n");
}

TEST_F(StoreTest, AFailedStartKeepsNothingAndWritesNoFile) {
  ASSERT_TRUE(db::Store()->Update([](kv::Tx& tx) {
    return tx.Bucket(db::kServerBucket)->Put(db::kWebServerKeyKey, Bytes{1, 2, 3});  // no RSA key
  }).ok());
  // The start fails on the invalid stored server key, which it reaches after the peer ID and CA
  // steps.
  EXPECT_FALSE(Start().ok());
  // The CA created on the way was rolled back, so no file may describe it.
  EXPECT_FALSE(fs::exists(dir_ + "/certificate-authority.pem"));
  // The peer ID under key 0x01 was rolled back with the rest rather than kept after the failure.
  EXPECT_TRUE(StoredValue(0x01).empty());
  EXPECT_TRUE(StoredValue(0x03).empty());
}

TEST_F(StoreTest, ServerCertificateIsReplacedWhole) {
  ASSERT_TRUE(Start().ok());
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    // Each read must get a complete certificate that parses while the main thread keeps replacing
    // it.
    while (!stop) {
      auto pair = WebServer();
      ASSERT_TRUE(pair != nullptr);
      ASSERT_TRUE(crypto::CheckCertificate(pair->cert).ok());
    }
  });
  // Five replacements in a row give the reader repeated chances to catch a swap in progress.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(GenerateWebServerCert().ok());
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace ferncask::core::store
