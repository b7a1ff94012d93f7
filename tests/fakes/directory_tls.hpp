// A certification authority made for one test run, and a server certificate it signs for
// "localhost", 127.0.0.1 and ::1: the root the tests add to the client's trust, so that the wss
// and https paths run with full chain and name verification against loopback peers.
#pragma once

#include <string>

namespace qz_test {

struct TestAuthority {
  std::string root_pem;         // the CA certificate
  std::string server_cert_pem;  // leaf for localhost / 127.0.0.1 / ::1
  std::string server_key_pem;
  // A second, unrelated authority's leaf: a server that presents it must be refused.
  std::string stranger_cert_pem;
  std::string stranger_key_pem;

  // Generated once per process (P-256 keys, valid from an hour ago for a day).
  static const TestAuthority& get();
};

// Adds the authority's root to this process's TLS trust (once, however often it is called).
void trust_test_authority();

}  // namespace qz_test
