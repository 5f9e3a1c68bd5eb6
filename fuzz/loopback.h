// A loopback HTTP server for the targets whose reader sits behind a real request: it answers
// every request with the reply set last. One per process, started on first use; proxy
// variables of the environment are cleared so the requests go straight to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "test_server.h"

namespace larkspan::fuzz {

class Loopback {
 public:
  static Loopback& instance() {
    static Loopback* const server = new Loopback();  // outlives every request
    return *server;
  }

  /// The reply of every following request.
  void reply(std::uint16_t status, std::string_view body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_.assign(body);
  }

  /// "http://127.0.0.1:{port}" followed by the path.
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  Loopback() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    server_.handle([this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }

  fake_panel::TestServer server_;
  std::mutex mu_;
  std::uint16_t status_ = 200;
  std::string body_;
};

}  // namespace larkspan::fuzz
