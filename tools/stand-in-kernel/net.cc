// Sockets, the outbound side (direct or through an upstream node) and the delay test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "stand_in.h"

namespace stand_in {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so that a wait that runs out has really reached the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The SOCKS5 handshake with an upstream node, asking it to connect to host:port.
bool socks5_connect(int fd, const Proxy& node, const std::string& host, std::uint16_t port,
                    Clock::time_point deadline, std::string* error) {
  const bool auth = !node.username.empty() || !node.password.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  char reply[2];
  if (!send_all(fd, hello) || !recv_exact(fd, reply, 2, deadline) || reply[0] != 5) {
    *error = "socks5 greeting failed";
    return false;
  }
  if (reply[1] == 2) {
    if (node.username.size() > 255 || node.password.size() > 255) {
      *error = "socks5 credentials too long";
      return false;
    }
    std::string login = "\x01";
    login.push_back(static_cast<char>(node.username.size()));
    login += node.username;
    login.push_back(static_cast<char>(node.password.size()));
    login += node.password;
    if (!send_all(fd, login) || !recv_exact(fd, reply, 2, deadline) || reply[1] != 0) {
      *error = "socks5 authentication failed";
      return false;
    }
  } else if (reply[1] != 0) {
    *error = "socks5 method refused";
    return false;
  }
  std::string request("\x05\x01\x00", 3);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    request.push_back('\x01');
    request.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    request.push_back('\x04');
    request.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.size() > 255) {
      *error = "host name too long";
      return false;
    }
    request.push_back('\x03');
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  char head[4];
  if (!send_all(fd, request) || !recv_exact(fd, head, 4, deadline)) {
    *error = "socks5 connect failed";
    return false;
  }
  if (head[1] != 0) {
    *error = "socks5 connect refused by the node";
    return false;
  }
  std::size_t skip = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char len = 0;
    if (!recv_exact(fd, reinterpret_cast<char*>(&len), 1, deadline)) return false;
    skip = len;
  }
  std::string rest(skip + 2, '\0');
  if (!recv_exact(fd, rest.data(), rest.size(), deadline)) {
    *error = "socks5 reply cut short";
    return false;
  }
  return true;
}

// An HTTP CONNECT through an upstream node.
bool http_connect(int fd, const Proxy& node, const std::string& host, std::uint16_t port,
                  Clock::time_point deadline, std::string* error) {
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  authority += ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!node.username.empty() || !node.password.empty()) {
    request += "Proxy-Authorization: Basic " + base64(node.username + ":" + node.password) + "\r\n";
  }
  request += "\r\n";
  std::string rest;
  auto head =
      send_all(fd, request) ? recv_until(fd, "\r\n\r\n", 16384, deadline, &rest) : std::nullopt;
  if (!head || head->size() < 12 || head->compare(9, 3, "200") != 0) {
    *error = "http connect refused by the node";
    return false;
  }
  return true;
}

}  // namespace

Socket connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                   std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = std::string("dial ") + host + ": " + gai_strerror(rc);
    return Socket();
  }
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) continue;
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!wait_for(s.fd(), POLLOUT, deadline)) {
        last = "i/o timeout";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    } else if (r != 0) {
      last = std::strerror(errno);
      continue;
    }
    ::fcntl(s.fd(), F_SETFL, flags);
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  *error = "dial " + host + ":" + std::to_string(port) + ": " + last;
  return Socket();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> recv_until(int fd, std::string_view delimiter, std::size_t max,
                                      Clock::time_point deadline, std::string* rest) {
  std::string data;
  char buf[4096];
  while (data.size() < max) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    std::size_t from = data.size() >= delimiter.size() ? data.size() - delimiter.size() : 0;
    data.append(buf, static_cast<std::size_t>(got));
    if (auto at = data.find(delimiter, from); at != std::string::npos) {
      *rest = data.substr(at + delimiter.size());
      data.resize(at + delimiter.size());
      return data;
    }
  }
  return std::nullopt;
}

Socket dial(Kernel& kernel, const Route& route, const std::string& host, std::uint16_t port,
            Clock::time_point deadline, std::string* error) {
  const Proxy* node = route.node;
  if (node != nullptr && node->type != "socks5" && node->type != "http") {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lock(mu);
    if (told.insert(node->name).second) {
      log_warning("[" + node->name + "] the stand-in kernel does not speak the " + node->type +
                  " protocol; traffic of this node goes direct");
    }
    node = nullptr;
  }
  (void)kernel;
  if (node == nullptr) return connect_tcp(host, port, deadline, error);
  Socket s = connect_tcp(node->server, node->port, deadline, error);
  if (!s.valid()) return s;
  bool ok = node->type == "socks5" ? socks5_connect(s.fd(), *node, host, port, deadline, error)
                                   : http_connect(s.fd(), *node, host, port, deadline, error);
  if (!ok) return Socket();
  return s;
}

namespace {

struct Url {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

std::optional<Url> parse_url(const std::string& url) {
  Url u;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    u.port = 80;
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    u.tls = true;
    u.port = 443;
  } else {
    return std::nullopt;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      u.port = static_cast<std::uint16_t>(std::atoi(authority.c_str() + close + 2));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1));
  } else {
    u.host = authority;
  }
  if (u.host.empty() || u.port == 0) return std::nullopt;
  return u;
}

// A reply head: its status and whether the connection stays open for another request.
struct Reply {
  int status = 0;
  bool keep_alive = false;
};

std::optional<Reply> parse_reply_head(const std::string& head) {
  if (head.size() < 12 || head.rfind("HTTP/1.", 0) != 0 || head[8] != ' ') {
    return std::nullopt;
  }
  Reply r;
  r.status = std::atoi(head.c_str() + 9);
  if (r.status < 100 || r.status > 999) return std::nullopt;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.keep_alive =
      head.compare(5, 3, "1.1") == 0 && lower.find("\r\nconnection: close") == std::string::npos;
  return r;
}

// One connection of the delay test to the test URL's host, in the clear or over TLS.
class Exchange {
 public:
  explicit Exchange(Socket socket) : socket_(std::move(socket)) {}

  // The delay test only times the exchange and uses nothing it reads, so the certificate is
  // not checked.
  bool start_tls(const std::string& host, Clock::time_point deadline) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return false;
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return false;
    SSL_set_fd(ssl_.get(), socket_.fd());
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    limit_to(deadline);
    return SSL_connect(ssl_.get()) == 1;
  }

  // Sends a HEAD request for the URL and reads the reply head.
  std::optional<Reply> head(const Url& url, Clock::time_point deadline) {
    const bool default_port = url.port == (url.tls ? 443 : 80);
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host += ":" + std::to_string(url.port);
    const std::string request =
        "HEAD " + url.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: mihomo\r\n\r\n";
    std::optional<std::string> got;
    if (!ssl_) {
      if (!send_all(socket_.fd(), request)) return std::nullopt;
      got = recv_until(socket_.fd(), "\r\n\r\n", kMaxHead, deadline, &rest_);
    } else {
      limit_to(deadline);
      if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        return std::nullopt;
      }
      got = tls_read_head(deadline);
    }
    if (!got) return std::nullopt;
    return parse_reply_head(*got);
  }

 private:
  static constexpr std::size_t kMaxHead = 16384;

  // Blocking TLS calls give up at the deadline through the socket's own time limits.
  void limit_to(Clock::time_point deadline) {
    int ms = std::max(1, remaining_ms(deadline));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  std::optional<std::string> tls_read_head(Clock::time_point deadline) {
    std::string data = std::move(rest_);
    rest_.clear();
    char buf[4096];
    while (data.size() < kMaxHead) {
      if (auto at = data.find("\r\n\r\n"); at != std::string::npos) {
        rest_ = data.substr(at + 4);
        data.resize(at + 4);
        return data;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      limit_to(deadline);
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  Socket socket_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  std::string rest_;
};

}  // namespace

DelayResult measure_delay(Kernel& kernel, const Route& route, const std::string& url,
                          std::chrono::milliseconds timeout, bool unified) {
  const DelayResult failed{503, 0, "An error occurred in the delay test"};
  const DelayResult timed_out{504, 0, "Timeout"};
  auto target = parse_url(url);
  if (!target || route.reject) return failed;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto open = [&]() -> std::unique_ptr<Exchange> {
    std::string error;
    Socket s = dial(kernel, route, target->host, target->port, deadline, &error);
    if (!s.valid()) return nullptr;
    auto exchange = std::make_unique<Exchange>(std::move(s));
    if (target->tls && !exchange->start_tls(target->host, deadline)) return nullptr;
    return exchange;
  };
  auto exchange = open();
  std::optional<Reply> reply = exchange ? exchange->head(*target, deadline) : std::nullopt;
  // With unified delay only a second request counts, so the time of the connection set-up
  // through the node is left out; it reuses the connection when the reply lets it.
  auto from = start;
  if (reply && unified) {
    from = Clock::now();
    if (!reply->keep_alive) exchange = open();
    reply = exchange ? exchange->head(*target, deadline) : std::nullopt;
  }
  const auto end = Clock::now();
  if (end >= deadline) return timed_out;
  if (!reply) return failed;
  // Whole milliseconds, cut down; a delay of 0 counts as a failed test.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - from).count();
  if (ms <= 0) return failed;
  return {200, static_cast<long>(ms), ""};
}

}  // namespace stand_in
