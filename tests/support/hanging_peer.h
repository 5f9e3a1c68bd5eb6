// Loopback peers that never answer: for hosts that hang and for hosts that refuse.
#pragma once

#include <string>

namespace testing_support {

/// A TCP port on 127.0.0.1 that takes connections (the system completes them) but never
/// reads or answers: HTTP and TLS clients wait there until their time-out. Destroying it
/// closes the port, which ends every waiting connection.
class HangingPeer {
 public:
  HangingPeer();
  ~HangingPeer();
  HangingPeer(const HangingPeer&) = delete;
  HangingPeer& operator=(const HangingPeer&) = delete;

  int port() const { return port_; }
  /// "{scheme}://127.0.0.1:{port}" followed by the path.
  std::string url(const std::string& path, const std::string& scheme = "http") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A loopback port that nothing listens on (connections are refused), as "127.0.0.1:{port}".
std::string refused_host();

}  // namespace testing_support
