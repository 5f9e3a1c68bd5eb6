#include "support/hanging_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

// A socket bound to a free loopback port; the port is returned through `port`.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("hanging peer: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("hanging peer: bind");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

HangingPeer::HangingPeer() {
  fd_ = bound_socket(port_);
  if (::listen(fd_, 512) != 0) {
    ::close(fd_);
    throw std::runtime_error("hanging peer: listen");
  }
}

HangingPeer::~HangingPeer() { ::close(fd_); }

std::string HangingPeer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string refused_host() {
  int port = 0;
  // Bound but never listening: the port stays ours and every connection is refused.
  const int fd = bound_socket(port);
  static_cast<void>(fd);  // kept open for the life of the test process
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace testing_support
