// A loopback HTTP(S) server for tests: cpp-httplib on 127.0.0.1 and a free port, serving every
// method and path through one handler, on a thread of its own until stopped or destroyed.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fake_panel {

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// Certificate and key (PEM files) for a TLS server.
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  /// Starts listening at once (on `port`, or a free one for 0); requests are answered 404
  /// until handle() is called.
  explicit TestServer(std::optional<Tls> tls = std::nullopt, int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// Answers every request with the handler (called on the server's worker threads).
  void handle(Handler h);

  int port() const { return port_; }
  /// "http://127.0.0.1:{port}" (https for a TLS server) followed by the path.
  std::string url(const std::string& path) const;
  bool tls() const { return tls_; }

  /// Stops listening and waits for the server thread; the port is closed afterwards.
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<std::mutex> handler_lock_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace fake_panel
