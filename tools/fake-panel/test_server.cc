#include "test_server.h"

#include <atomic>
#include <stdexcept>

namespace fake_panel {

TestServer::TestServer(std::optional<Tls> tls, int port) : handler_(std::make_shared<Handler>()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: bad certificate or key");
  // The handler may be replaced while requests run; each request takes its own copy.
  auto slot = std::make_shared<std::mutex>();
  auto dispatch = [this, slot](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(*slot);
      h = *handler_;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
  };
  handler_lock_ = slot;
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::yield();
}

TestServer::~TestServer() { stop(); }

void TestServer::handle(Handler h) {
  std::lock_guard lock(*handler_lock_);
  *handler_ = std::move(h);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace fake_panel
