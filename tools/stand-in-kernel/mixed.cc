// The mixed port: HTTP (CONNECT and absolute-URI requests) and SOCKS5 on one listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "stand_in.h"

namespace stand_in {

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(30);
constexpr auto kDialTime = std::chrono::seconds(10);

struct Peer {
  std::string ip;
  std::uint16_t port = 0;
};

Peer peer_of(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  Peer p;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    p.port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    p.port = ntohs(a->sin6_port);
  }
  p.ip = text;
  return p;
}

// Copies both ways until either side closes, counting the bytes. A chunk is counted as soon
// as it is taken in, before it is passed on: whoever has received bytes through the kernel
// finds them in the totals at once.
void relay(Kernel& kernel, int client, int remote, Connection& c, std::string_view first_up) {
  if (!first_up.empty()) {
    c.upload += first_up.size();
    kernel.upload_total += first_up.size();
    if (!send_all(remote, first_up)) return;
  }
  char buf[32 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {remote, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      auto count = static_cast<std::uint64_t>(n);
      if (i == 0) {
        c.upload += count;
        kernel.upload_total += count;
      } else {
        c.download += count;
        kernel.download_total += count;
      }
      if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

// Opens the outbound for a destination and registers the connection; null when rejected or
// the dial fails (the reason is logged).
struct Opened {
  Socket remote;
  std::shared_ptr<Connection> connection;
  bool rejected = false;
};

Opened open_outbound(Kernel& kernel, const Peer& peer, const std::string& type,
                     const std::string& host, std::uint16_t port) {
  Opened out;
  Route route = kernel.route_for(host);
  std::string where = host + ":" + std::to_string(port);
  if (route.reject) {
    log_info("[TCP] " + peer.ip + ":" + std::to_string(peer.port) + " --> " + where +
             " rejected by rule " + route.rule);
    out.rejected = true;
    return out;
  }
  std::string error;
  out.remote = dial(kernel, route, host, port, Clock::now() + kDialTime, &error);
  if (!out.remote.valid()) {
    log_warning("[TCP] dial " + route.chains.front() + " " + peer.ip + " --> " + where +
                " error: " + error);
    return out;
  }
  std::string rule_text =
      route.rule.empty() ? "" : " match " + route.rule + "(" + route.rule_payload + ")";
  log_info("[TCP] " + peer.ip + ":" + std::to_string(peer.port) + " --> " + where + rule_text +
           " using " + route.chains.front());
  Connection c;
  c.type = type;
  c.source_ip = peer.ip;
  c.source_port = peer.port;
  c.host = host;
  c.destination_port = port;
  c.start = std::chrono::system_clock::now();
  c.route = std::move(route);
  out.connection = kernel.add_connection(std::move(c));
  return out;
}

// Keeps the listening socket open in a detached helper process (a session of its own, so a
// kill of the kernel's process group misses it) until `ms` after this process has ended by
// whatever means, then the helper exits: the port stays taken after the kernel is gone, as when a
// child of a kernel inherited its socket.
void hold_after_exit(int listener, long ms) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    log_warning(std::string("the port holder cannot start: ") + std::strerror(errno));
    return;
  }
  const int watch = pipe_fds[0];
  const int low = std::min(listener, watch), high = std::max(listener, watch);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    ::setsid();
    if (low > 0) ::close_range(0, static_cast<unsigned>(low - 1), 0);
    if (high > low + 1)
      ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The write end closes with the last of the stand-in: then the read sees the end.
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(watch, &byte, 1);
    } while (n < 0 && errno == EINTR);
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(watch);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    log_warning(std::string("the port holder cannot start: ") + std::strerror(fork_error));
  }
  // Otherwise the write end stays open until the process ends.
}

bool split_host_port(const std::string& authority, std::uint16_t default_port, std::string* host,
                     std::uint16_t* port) {
  std::string h = authority;
  *port = default_port;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      *port = static_cast<std::uint16_t>(std::atoi(h.c_str() + close + 2));
    }
    h = h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string::npos) {
    *port = static_cast<std::uint16_t>(std::atoi(h.c_str() + colon + 1));
    h = h.substr(0, colon);
  }
  *host = h;
  return !h.empty() && *port != 0;
}

void serve_socks5(Kernel& kernel, Socket client, const Peer& peer) {
  const auto deadline = Clock::now() + kHandshakeTime;
  int fd = client.fd();
  unsigned char head[2];
  if (!recv_exact(fd, reinterpret_cast<char*>(head), 2, deadline)) return;
  std::string methods(head[1], '\0');
  if (!recv_exact(fd, methods.data(), methods.size(), deadline)) return;
  if (methods.find('\0') == std::string::npos) {
    send_all(fd, std::string("\x05\xff", 2));
    return;
  }
  send_all(fd, std::string("\x05\x00", 2));
  unsigned char req[4];
  if (!recv_exact(fd, reinterpret_cast<char*>(req), 4, deadline)) return;
  auto reply = [&](char code) {
    std::string r("\x05", 1);
    r.push_back(code);
    r.append(std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    send_all(fd, r);
  };
  if (req[0] != 5 || req[1] != 1) {
    reply('\x07');  // only CONNECT
    return;
  }
  std::string host;
  if (req[3] == 1 || req[3] == 4) {
    unsigned char addr[16];
    std::size_t len = req[3] == 1 ? 4 : 16;
    if (!recv_exact(fd, reinterpret_cast<char*>(addr), len, deadline)) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!recv_exact(fd, reinterpret_cast<char*>(&len), 1, deadline)) return;
    host.resize(len);
    if (!recv_exact(fd, host.data(), len, deadline)) return;
  } else {
    reply('\x08');
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(fd, reinterpret_cast<char*>(port_bytes), 2, deadline)) return;
  auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  Opened out = open_outbound(kernel, peer, "Socks5", host, port);
  if (!out.connection) {
    reply(out.rejected ? '\x02' : '\x05');
    return;
  }
  reply('\x00');
  relay(kernel, fd, out.remote.fd(), *out.connection, "");
  kernel.remove_connection(out.connection->id);
}

void serve_http(Kernel& kernel, Socket client, const Peer& peer) {
  int fd = client.fd();
  std::string body_start;
  auto head = recv_until(fd, "\r\n\r\n", 64 * 1024, Clock::now() + kHandshakeTime, &body_start);
  if (!head) return;
  auto line_end = head->find("\r\n");
  std::string line = head->substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  const char* bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  if (method == "CONNECT") {
    std::string host;
    std::uint16_t port = 0;
    if (!split_host_port(target, 443, &host, &port)) {
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    Opened out = open_outbound(kernel, peer, "HTTPS", host, port);
    if (!out.connection) {
      send_all(fd, bad_gateway);
      return;
    }
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(kernel, fd, out.remote.fd(), *out.connection, body_start);
    kernel.remove_connection(out.connection->id);
    return;
  }

  // An absolute URI: forward this one request to its origin, then pass the reply through.
  if (target.rfind("http://", 0) != 0) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string rest = target.substr(7);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(authority, 80, &host, &port)) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string forwarded = method + " " + path + " " + version + "\r\n";
  std::size_t pos = line_end + 2;
  while (pos < head->size()) {
    auto end = head->find("\r\n", pos);
    std::string header = head->substr(pos, end - pos);
    pos = end + 2;
    if (header.empty()) break;
    std::string name = header.substr(0, header.find(':'));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive") {
      continue;
    }
    forwarded += header + "\r\n";
  }
  // One request per connection keeps every request on the route chosen for its own host.
  forwarded += "Connection: close\r\n\r\n";
  Opened out = open_outbound(kernel, peer, "HTTP", host, port);
  if (!out.connection) {
    send_all(fd, bad_gateway);
    return;
  }
  relay(kernel, fd, out.remote.fd(), *out.connection, forwarded + body_start);
  kernel.remove_connection(out.connection->id);
}

void serve(Kernel& kernel, Socket client, Peer peer) {
  unsigned char first = 0;
  pollfd p{client.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHandshakeTime).count())) <= 0) {
    return;
  }
  if (::recv(client.fd(), &first, 1, MSG_PEEK) != 1) return;
  if (first == 0x05) {
    serve_socks5(kernel, std::move(client), peer);
  } else {
    serve_http(kernel, std::move(client), peer);
  }
}

}  // namespace

bool start_mixed_listener(Kernel& kernel) {
  const Config& c = kernel.config;
  std::string host = c.bind_address;
  if (host.empty() || host == "*") host = c.allow_lan ? "0.0.0.0" : "127.0.0.1";
  const std::string address = host + ":" + std::to_string(c.mixed_port);
  auto bind_error = [&](const std::string& reason) {
    log_error("Start Mixed(http+socks) server error: listen tcp " + address + ": bind: " + reason);
    return false;
  };
  if (c.mixed_port == 0) return false;
  if (kernel.knobs.bind_error) return bind_error(*kernel.knobs.bind_error);

  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(c.mixed_port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(c.mixed_port);
    len = sizeof *v6;
  } else {
    return bind_error("invalid bind address");
  }
  Socket listener(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.fd(), 128) != 0) {
    // Written like the kernel's own error texts, which start in lower case.
    std::string reason = std::strerror(errno);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return bind_error(reason);
  }
  if (auto ms = kernel.knobs.hold_port_ms) hold_after_exit(listener.fd(), *ms);
  log_info("Mixed(http+socks) proxy listening at: " + address);
  std::thread([&kernel, fd = listener.release()] {
    while (true) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      std::thread(serve, std::ref(kernel), Socket(client), peer_of(from)).detach();
    }
  }).detach();
  return true;
}

}  // namespace stand_in
