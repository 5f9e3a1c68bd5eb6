// The test certificates of tests/fixtures/tls: a test CA (ca.pem), another CA that signed
// nothing the tests serve (other-ca.pem), and the loopback server's certificate and key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "test_server.h"

namespace testing_support {

/// The full path of one fixture file.
inline std::string tls_fixture(std::string_view name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "tls" / name)
      .string();
}

/// The certificate and key of a TLS test server that the test CA signed.
inline fake_panel::TestServer::Tls test_server_tls() {
  return {tls_fixture("server.pem"), tls_fixture("server.key")};
}

}  // namespace testing_support
