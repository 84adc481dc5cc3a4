#pragma once
// Throwaway certificates for the web server tests, made once per test run with the openssl
// command-line tool: a web CA with a server and a client certificate, and a second CA with a
// client certificate of its own.

#include <string>

namespace ferncask::testing {

struct TestCerts {
  std::string caPem, serverPem, serverKeyPem;
  std::string clientPem, clientKeyPem;
  std::string otherClientPem, otherClientKeyPem;  // issued by another CA
};

// Made on first use; aborts the test run when openssl fails.
const TestCerts& Certs();

std::string ReadFile(const std::string& path);

}  // namespace ferncask::testing
