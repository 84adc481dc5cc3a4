/*
 * Builds the test certificates by running the openssl command-line tool in a fresh temporary
 * directory, reads the resulting PEM files into a TestCerts, and then deletes the directory. Make
 * creates two self-signed CAs and issues a server and a client certificate from the first and a
 * client certificate from the second. Certs holds the result in a function-local static, so
 * openssl runs at most once per process and every later call returns the same object. Any failing
 * command throws from Run, and the exception leaves Certs.
 */
#include "core/web/certs_helpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferncask::testing {
namespace {

// Tool output is discarded, so a failure is reported only through the exception naming the
// command.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

TestCerts Make() {
  // mkdtemp replaces the trailing XXXXXX in place to make a new unique directory.
  char tmpl[] = "/tmp/ferncask-web-certs-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto p = [&](const std::string& name) { return dir + "/" + name; };
  // Flags shared by every request: a new unencrypted P-256 elliptic-curve key.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

  // Makes a self-signed CA whose subject CN is its name, valid for 3650 days.
  auto makeCa = [&](const std::string& name) {
    Run("openssl req -x509 " + ec + " -keyout " + p(name + ".key") + " -out " + p(name + ".pem") +
        " -days 3650 -subj /CN=" + name);
  };
  // Writes the extension text to a file, makes a key and a signing request, then signs it with the
  // named CA; -CAcreateserial creates the serial file the CA needs.
  auto issue = [&](const std::string& ca, const std::string& name, const std::string& ext) {
    std::ofstream(p(name + ".ext")) << ext << "\n";
    Run("openssl req " + ec + " -keyout " + p(name + ".key") + " -out " + p(name + ".csr") +
        " -subj /CN=" + name);
    Run("openssl x509 -req -in " + p(name + ".csr") + " -CA " + p(ca + ".pem") + " -CAkey " +
        p(ca + ".key") + " -CAcreateserial -days 3650 -out " + p(name + ".pem") + " -extfile " +
        p(name + ".ext"));
  };
  // The CAs must exist before anything is issued from them.
  makeCa("ca");
  makeCa("otherca");
  issue("ca", "server", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth");
  issue("ca", "client", "extendedKeyUsage=clientAuth");
  // Signed by the second CA, so a server that trusts only ca.pem has grounds to reject it.
  issue("otherca", "otherclient", "extendedKeyUsage=clientAuth");

  TestCerts c;
  c.caPem = ReadFile(p("ca.pem"));
  c.serverPem = ReadFile(p("server.pem"));
  c.serverKeyPem = ReadFile(p("server.key"));
  c.clientPem = ReadFile(p("client.pem"));
  c.clientKeyPem = ReadFile(p("client.key"));
  c.otherClientPem = ReadFile(p("otherclient.pem"));
  c.otherClientKeyPem = ReadFile(p("otherclient.key"));
  // Only the in-memory PEM text is kept after the files are removed.
  std::filesystem::remove_all(dir);
  return c;
}

}  // namespace

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const TestCerts& Certs() {
  static const TestCerts certs = Make();
  return certs;
}

}  // namespace ferncask::testing
