#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <errno.h>
#include <fcntl.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"

namespace platform {
namespace {

using larkspan::error;

extern "C" char** environ;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reaps the child, retrying interrupted waits; gives its exit status or -1 for a signal.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The desktop's proxy settings, read and written in-process through GIO's GSettings. Every
// call builds its schema source and backend afresh from the environment, as a separate
// settings tool would, and runs on one worker thread (in order, so a late write can never
// overtake a later one) while the caller waits at most the limit: a hung settings service
// costs the caller one bounded wait, never a frozen call.
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr std::chrono::milliseconds kSettingsLimit{3000};

// The schemes of the proxy server list, in the order they are read and written.
constexpr std::array<const char*, 3> kProxySchemes = {"http", "https", "socks"};

struct SchemeProxy {
  std::string host;
  std::int32_t port = 0;
};

struct DesktopProxy {
  std::string mode;
  std::array<SchemeProxy, 3> schemes;
  std::vector<std::string> ignore_hosts;
};

// Owns one reference of a GObject-like value.
template <typename T, void (*Unref)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Owned() {
    if (p != nullptr) Unref(p);
  }
};
void unref_object(void* p) { g_object_unref(p); }
using OwnedVariant = Owned<GVariant, g_variant_unref>;
using OwnedSource = Owned<GSettingsSchemaSource, g_settings_schema_source_unref>;
using OwnedSchema = Owned<GSettingsSchema, g_settings_schema_unref>;
using OwnedContext = Owned<GMainContext, g_main_context_unref>;
using OwnedObject = Owned<void, unref_object>;

std::string settings_timeout(std::string_view what) {
  return "gsettings " + std::string(what) + ": no answer within " +
         std::to_string(kSettingsLimit.count()) + " ms";
}

// Runs jobs one after another on a thread of its own. A job whose caller stopped waiting
// before it began is skipped; one already running finishes, and later jobs wait for it.
class SettingsWorker {
 public:
  // Runs `job` on the worker and waits at most `limit`; false when it did not finish in time.
  bool run(std::function<void()> job, std::chrono::milliseconds limit) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    std::unique_lock lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    queue_.push_back(task);
    wake_.notify_all();
    if (done_.wait_for(lock, limit, [&] { return task->done; })) return true;
    task->abandoned = true;
    return false;
  }

 private:
  struct Task {
    std::function<void()> job;
    bool done = false;
    bool abandoned = false;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const std::shared_ptr<Task> task = queue_.front();
      queue_.pop_front();
      if (task->abandoned) continue;
      lock.unlock();
      try {
        task->job();
      } catch (...) {
      }
      lock.lock();
      task->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool started_ = false;
};

SettingsWorker& settings_worker() {
  // Never destroyed: the thread may still wait on a hung service when the program ends.
  static SettingsWorker* worker = new SettingsWorker;
  return *worker;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

std::string home_dir() { return env_or("HOME", g_get_home_dir()); }

std::vector<std::string> split_search_path(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find(':', i), text.size());
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The schema directories in the order GLib searches them (the first wins), read from the
// environment now: GSETTINGS_SCHEMA_DIR, the user's data folder, then the system's.
OwnedSource schema_source() {
  std::vector<std::string> dirs;
  if (::getuid() == ::geteuid() && ::getgid() == ::getegid()) {
    for (const auto& d : split_search_path(env_or("GSETTINGS_SCHEMA_DIR", ""))) dirs.push_back(d);
  }
  dirs.push_back(env_or("XDG_DATA_HOME", home_dir() + "/.local/share") + "/glib-2.0/schemas");
  for (const auto& d : split_search_path(env_or("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/"))) {
    dirs.push_back(d + "/glib-2.0/schemas");
  }
  OwnedSource chain;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    GError* err = nullptr;
    GSettingsSchemaSource* next =
        g_settings_schema_source_new_from_directory(it->c_str(), chain.p, TRUE, &err);
    if (err != nullptr) g_error_free(err);
    if (next != nullptr) chain = OwnedSource(next);
  }
  return chain;
}

// The backend GSETTINGS_BACKEND names now; the system's default (dconf) otherwise.
OwnedObject settings_backend() {
  const std::string kind = env_or("GSETTINGS_BACKEND", "");
  if (kind == "keyfile") {
    const std::string file =
        env_or("XDG_CONFIG_HOME", home_dir() + "/.config") + "/glib-2.0/settings/keyfile";
    return OwnedObject(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
  }
  if (kind == "memory") return OwnedObject(g_memory_settings_backend_new());
  if (kind == "null") return OwnedObject(g_null_settings_backend_new());
  return OwnedObject(g_settings_backend_get_default());
}

// The four schemas of the proxy settings opened on one backend, inside a main context of the
// worker's own (so change notices the backend posts die with it).
class ProxySettings {
 public:
  ProxySettings() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.p);
  }
  ~ProxySettings() {
    settings_.clear();
    backend_ = OwnedObject();
    while (g_main_context_iteration(context_.p, FALSE)) {
    }
    g_main_context_pop_thread_default(context_.p);
  }
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

  // Looks every schema up first, so a missing one is an error here and never an abort inside
  // GLib; and checks that each key the program uses is there with its type.
  Status open() {
    OwnedSource source = schema_source();
    backend_ = settings_backend();
    if (source.p == nullptr) {
      return error(std::string("gsettings: no schemas installed, ") + kProxySchema + " missing");
    }
    if (backend_.p == nullptr) return error("gsettings: no settings backend");
    struct Need {
      std::string schema;
      std::vector<std::pair<const char*, const char*>> keys;
    };
    std::vector<Need> needs = {{kProxySchema, {{"mode", "s"}, {"ignore-hosts", "as"}}}};
    for (const char* scheme : kProxySchemes) {
      needs.push_back({std::string(kProxySchema) + "." + scheme, {{"host", "s"}, {"port", "i"}}});
    }
    for (const Need& n : needs) {
      OwnedSchema schema(g_settings_schema_source_lookup(source.p, n.schema.c_str(), TRUE));
      if (schema.p == nullptr) {
        if (n.schema == kProxySchema) {
          return error(std::string("gsettings: no such schema ") + kProxySchema);
        }
        return error(std::string("gsettings: ") + kProxySchema + " is incomplete");
      }
      for (const auto& [key, type] : n.keys) {
        if (!g_settings_schema_has_key(schema.p, key)) {
          return error(std::string("gsettings: ") + kProxySchema + " is incomplete");
        }
        GSettingsSchemaKey* k = g_settings_schema_get_key(schema.p, key);
        const bool typed = g_variant_type_equal(g_settings_schema_key_get_value_type(k),
                                                G_VARIANT_TYPE(type));
        g_settings_schema_key_unref(k);
        if (!typed) return error(std::string("gsettings: ") + kProxySchema + " is incomplete");
      }
      settings_.emplace_back(g_settings_new_full(
          schema.p, static_cast<GSettingsBackend*>(backend_.p), nullptr));
    }
    return {};
  }

  // 0 the base schema, 1 + i the scheme kProxySchemes[i].
  GSettings* at(std::size_t i) { return static_cast<GSettings*>(settings_[i].p); }

  DesktopProxy read() {
    DesktopProxy out;
    {
      OwnedVariant mode(g_settings_get_value(at(0), "mode"));
      out.mode = g_variant_get_string(mode.p, nullptr);
      OwnedVariant hosts(g_settings_get_value(at(0), "ignore-hosts"));
      gsize n = 0;
      const gchar** list = g_variant_get_strv(hosts.p, &n);
      out.ignore_hosts.assign(list, list + n);
      g_free(list);
    }
    for (std::size_t i = 0; i < kProxySchemes.size(); ++i) {
      OwnedVariant host(g_settings_get_value(at(i + 1), "host"));
      out.schemes[i].host = g_variant_get_string(host.p, nullptr);
      OwnedVariant port(g_settings_get_value(at(i + 1), "port"));
      out.schemes[i].port = g_variant_get_int32(port.p);
    }
    return out;
  }

 private:
  OwnedContext context_;
  OwnedObject backend_;
  std::vector<OwnedObject> settings_;
};

// The desktop's mode for an enable value: 1 is on, 2 the automatic (PAC) mode.
const char* mode_of(std::uint32_t enable) {
  return enable == 1 ? "manual" : enable == 2 ? "auto" : "none";
}

// Reads the proxy settings as they are stored now, within the limit.
Result<DesktopProxy> read_desktop_proxy() {
  auto out = std::make_shared<Result<DesktopProxy>>(error("gsettings: no answer"));
  const bool finished = settings_worker().run(
      [out] {
        ProxySettings settings;
        if (Status st = settings.open(); !st) {
          *out = error(st.error());
          return;
        }
        *out = settings.read();
      },
      kSettingsLimit);
  if (!finished) return error(settings_timeout(std::string("read ") + kProxySchema));
  return std::move(*out);
}

ProxyValues values_of(const DesktopProxy& d) {
  ProxyValues v;
  v.enable = d.mode == "manual" ? "0x1" : d.mode == "auto" ? "0x2" : "0x0";
  std::string server;
  for (std::size_t i = 0; i < kProxySchemes.size(); ++i) {
    const SchemeProxy& s = d.schemes[i];
    if (s.host.empty() && s.port == 0) continue;
    if (!server.empty()) server += ';';
    const bool bare_v6 = s.host.find(':') != std::string::npos && !s.host.starts_with('[');
    server += std::string(kProxySchemes[i]) + "=" + (bare_v6 ? "[" + s.host + "]" : s.host) + ":" +
              std::to_string(s.port);
  }
  v.server = server;
  std::string bypass;
  for (std::size_t i = 0; i < d.ignore_hosts.size(); ++i) {
    if (i > 0) bypass += ';';
    bypass += d.ignore_hosts[i];
  }
  v.bypass = bypass;
  return v;
}

// The entries of a server list, which spaces, commas and semicolons separate.
std::vector<std::string_view> server_entries(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" ,;\t", i), text.size());
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The server list in its Windows form as the three schemes of the desktop: "scheme=host:port"
// sets one scheme, a bare "host:port" every scheme not set yet; the first entry of a scheme
// wins and a scheme without an entry is cleared.
std::array<SchemeProxy, 3> schemes_of(std::string_view server) {
  std::array<SchemeProxy, 3> out;
  std::array<bool, 3> set{};
  for (std::string_view piece : server_entries(server)) {
    std::string scheme;
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      for (char c : piece.substr(0, eq)) scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      piece.remove_prefix(eq + 1);
    }
    SchemeProxy p;
    const std::size_t colon = piece.rfind(':');
    std::string_view host = colon == std::string_view::npos ? piece : piece.substr(0, colon);
    if (colon != std::string_view::npos) {
      const std::string_view digits = piece.substr(colon + 1);
      std::int32_t port = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535) {
        p.port = port;
      }
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    p.host = std::string(host);
    for (std::size_t i = 0; i < kProxySchemes.size(); ++i) {
      if (set[i] || (!scheme.empty() && scheme != kProxySchemes[i])) continue;
      out[i] = p;
      set[i] = true;
    }
  }
  return out;
}

// The bypass list split at ";" exactly as values_of joined it, so a list read and written
// back is the same list; "<local>" (what the program itself writes) stands for the local hosts.
std::vector<std::string> ignore_hosts_of(std::string_view bypass) {
  std::vector<std::string> out;
  if (bypass.empty()) return out;
  for (;;) {
    const std::size_t semi = bypass.find(';');
    const std::string_view piece = bypass.substr(0, semi);
    if (piece == "<local>") {
      out.insert(out.end(), {"localhost", "127.0.0.0/8", "::1"});
    } else {
      out.emplace_back(piece);
    }
    if (semi == std::string_view::npos) break;
    bypass.remove_prefix(semi + 1);
  }
  return out;
}

// A text as a GVariant string; GLib refuses invalid UTF-8, which is replaced first.
GVariant* variant_string(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

// One key to set: the schema (as ProxySettings::at counts them), the key and its value.
struct SettingWrite {
  std::size_t schema;
  const char* key;
  OwnedVariant value;
};

OwnedVariant sunk(GVariant* v) { return OwnedVariant(g_variant_ref_sink(v)); }

std::vector<SettingWrite> writes_of(const ProxyChange& change) {
  std::vector<SettingWrite> out;
  if (change.enable) {
    out.push_back({0, "mode", sunk(g_variant_new_string(mode_of(*change.enable)))});
  }
  if (change.server) {
    const auto schemes = schemes_of(*change.server);
    for (std::size_t i = 0; i < kProxySchemes.size(); ++i) {
      out.push_back({i + 1, "host", sunk(variant_string(schemes[i].host))});
      out.push_back({i + 1, "port", sunk(g_variant_new_int32(schemes[i].port))});
    }
  }
  if (change.bypass) {
    GVariantBuilder hosts;
    g_variant_builder_init(&hosts, G_VARIANT_TYPE("as"));
    for (const auto& h : ignore_hosts_of(*change.bypass)) {
      g_variant_builder_add_value(&hosts, variant_string(h));
    }
    out.push_back({0, "ignore-hosts", sunk(g_variant_builder_end(&hosts))});
  }
  return out;
}

// Writes the keys in order within the limit, stopping at the first refused one, and waits
// until the backend has handed them on (g_settings_sync). None when every key was written.
std::optional<ProxyFault> write_desktop_proxy(const ProxyChange& change) {
  struct Job {
    std::vector<SettingWrite> writes;
    std::optional<ProxyFault> fault;
    std::atomic<std::size_t> at{0};
  };
  auto job = std::make_shared<Job>();
  job->writes = writes_of(change);
  const bool finished = settings_worker().run(
      [job] {
        ProxySettings settings;
        if (Status st = settings.open(); !st) {
          job->fault = ProxyFault{true, st.error()};
          return;
        }
        for (; job->at < job->writes.size(); ++job->at) {
          const SettingWrite& w = job->writes[job->at];
          if (!g_settings_set_value(settings.at(w.schema), w.key, w.value.p)) {
            job->fault = ProxyFault{false, std::string("gsettings set ") + w.key + ": not writable"};
            break;
          }
        }
        g_settings_sync();
      },
      kSettingsLimit);
  if (!finished) {
    const std::size_t at = job->at;
    const std::string key = at < job->writes.size() ? job->writes[at].key : "sync";
    return ProxyFault{false, settings_timeout("set " + key)};
  }
  return job->fault;
}

// Reads a whole file of /proc, refusing one past the cap (then the table would be incomplete).
Result<std::string> read_proc_file(const char* path, std::size_t cap) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return error(std::string(path) + ": " + error_text(errno));
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() <= cap) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return error(std::string(path) + ": " + error_text(err));
  if (out.size() > cap)
    return error(std::string(path) + ": more than " + std::to_string(cap) + " bytes");
  return out;
}

// The TCP sockets of one address family in the layout of /proc/net/tcp ("sl local remote st"
// with the addresses as the machine stores them), through a sock_diag dump: the dump visits
// only the sockets there are, where reading /proc walks every bucket of the kernel's tables.
// Fails when the dump cannot be had or ends early.
Result<std::string> diag_tcp_rows(std::uint8_t family, std::size_t cap) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return error("sock_diag: " + error_text(errno));
  const timeval tv{2, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return error("sock_diag: " + error_text(errno));
  }
  std::string out = "  sl  local_address rem_address   st\n";
  std::size_t row = 0;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error("sock_diag: " + error_text(n < 0 ? errno : EIO));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return error("sock_diag: the kernel refused the dump");
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const auto& id = m->id;
      const int words = family == AF_INET6 ? 4 : 1;
      char line[160];
      int at = std::snprintf(line, sizeof line, "%4zu: ", row++);
      for (int i = 0; i < words; ++i) at += std::snprintf(line + at, sizeof line - at, "%08X", id.idiag_src[i]);
      at += std::snprintf(line + at, sizeof line - at, ":%04X ", ntohs(id.idiag_sport));
      for (int i = 0; i < words; ++i) at += std::snprintf(line + at, sizeof line - at, "%08X", id.idiag_dst[i]);
      std::snprintf(line + at, sizeof line - at, ":%04X %02X\n", ntohs(id.idiag_dport),
                    static_cast<unsigned>(m->idiag_state));
      out += line;
      if (out.size() > cap) return error("sock_diag: more than " + std::to_string(cap) + " bytes");
    }
  }
}

// Runs the program without a shell, in its own process group, with empty standard input, and
// collects its standard output (and, with `keep_errors`, its standard error, which then comes
// first in `out`) up to `max_output` bytes each, within `timeout`.
Result<ProgramOutput> run_child(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout, std::size_t max_output,
                                bool keep_errors) {
  if (argv.empty()) return error("没有要运行的程序。");
  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return error(error_text(errno));
  Fd out_read{out_fds[0]};
  Fd out_write{out_fds[1]};
  int err_fds[2] = {-1, -1};
  if (keep_errors && ::pipe2(err_fds, O_CLOEXEC) != 0) return error(error_text(errno));
  Fd err_read{err_fds[0]};
  Fd err_write{err_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  if (keep_errors) {
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return error(error_text(rc));
  ::close(out_write.fd);
  out_write.fd = -1;
  ::close(err_write.fd);
  err_write.fd = -1;

  ProgramOutput result;
  std::string errors;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Read both streams until the program closed them; either may fill while the other is idle.
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // interrupted, or the next round sees the deadline
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      Fd& source = i == 0 ? out_read : err_read;
      std::string& sink = i == 0 ? result.out : errors;
      const ssize_t n = ::read(source.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of this stream: the program closed its side
        ::close(source.fd);
        source.fd = -1;
        continue;
      }
      const std::size_t room = max_output - std::min(max_output, sink.size());
      sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  if (keep_errors) result.out = (errors + result.out).substr(0, max_output);
  // The output is closed; the program itself may still be running, within the same limit.
  // Its pid file descriptor turns readable when it ends (a kernel without them: short naps).
  Fd ended{result.timed_out ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  while (!result.timed_out) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (ended.fd >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{ended.fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    } else {
      ::usleep(2000);
    }
  }
  ::kill(-pid, SIGKILL);
  reap(pid);
  return result;
}

// A child started by spawn_logged. It is reaped by exited() or wait(); a zombie left by a
// dropped handle is reaped by the next process_alive on its pid.
class ChildOfOurs final : public Env::Process {
 public:
  explicit ChildOfOurs(pid_t pid) : pid_(pid) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  bool exited() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      // Reaped elsewhere (ECHILD) is ended too.
      reaped_ = done == pid_ || (done < 0 && errno == ECHILD);
    }
    return reaped_;
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;  // the pid may belong to another process by now
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  void wait() override {
    // Waits without reaping and without the lock, so kill() from another thread still works
    // meanwhile; the pid stays reserved until it is reaped below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) return;
    reap(pid_);
    reaped_ = true;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

// A small file of /proc, whole; none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || text.size() > (1u << 20)) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

class PosixEnv final : public Env {
 public:
  Result<std::filesystem::path> config_home() override {
    // An empty or relative XDG_CONFIG_HOME is invalid and must be ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return error("找不到用户目录（HOME 未设置）。");
    return std::filesystem::path(home) / ".config";
  }

  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access) override {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return error(error_text(errno));
    // A file left by an earlier attempt keeps its old mode through O_TRUNC; set it again.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail_and_close(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_and_close(fd);
      if (n == 0) {
        ::close(fd);
        return error(error_text(EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_and_close(fd);
    if (::close(fd) != 0) return error(error_text(errno));
    return {};
  }

  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return error(error_text(errno));
    return {};
  }

  Status flush_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error(error_text(errno));
    if (::fsync(fd) != 0) return fail_and_close(fd);
    ::close(fd);
    return {};
  }

  Status open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return error(text);
    }
    return {};
  }

  std::string platform_name() override { return "linux"; }

  Result<ProxyValues> read_proxy_values() override {
    auto desktop = read_desktop_proxy();
    if (!desktop) return error(desktop.error());
    return values_of(*desktop);
  }

  std::optional<ProxyFault> write_proxy_values(const ProxyChange& change) override {
    // Reading first stands for opening the setting: without the schema nothing is written.
    if (auto desktop = read_desktop_proxy(); !desktop) return ProxyFault{true, desktop.error()};
    if (auto fault = write_desktop_proxy(change)) return fault;
    // A write counts as done even when the settings service dropped it (dconf without a
    // session bus), so the result is read back through a backend opened afresh.
    auto after = read_desktop_proxy();
    if (!after) return ProxyFault{false, after.error()};
    const ProxyValues now = values_of(*after);
    DesktopProxy wanted = *after;
    if (change.enable) wanted.mode = mode_of(*change.enable);
    if (change.server) wanted.schemes = schemes_of(*change.server);
    if (change.bypass) wanted.ignore_hosts = ignore_hosts_of(*change.bypass);
    const ProxyValues want = values_of(wanted);
    if (now.enable != want.enable || now.server != want.server || now.bypass != want.bypass) {
      return ProxyFault{false, "gsettings: the desktop did not keep the new proxy setting"};
    }
    return std::nullopt;
  }

  std::vector<std::string> route_list_command() override { return {"ip", "-4", "route", "show"}; }

  Result<TcpSocketListing> list_tcp_sockets() override {
    constexpr std::size_t kCap = 64u << 20;
    if (auto v4 = diag_tcp_rows(AF_INET, kCap)) {
      // A kernel without IPv6 answers the IPv6 dump with an error; then there is no tcp6 table.
      auto v6 = diag_tcp_rows(AF_INET6, kCap);
      if (v6 || ::access("/proc/net/tcp6", F_OK) != 0) {
        return TcpSocketListing{TcpSocketListing::Layout::ProcNet, *v4 + (v6 ? *v6 : "")};
      }
    }
    // Without sock_diag: the tables of /proc.
    auto v4 = read_proc_file("/proc/net/tcp", kCap);
    if (!v4) return error(v4.error());
    TcpSocketListing out{TcpSocketListing::Layout::ProcNet, std::move(*v4)};
    // A kernel without IPv6 has no tcp6 table; any other failure leaves the listing incomplete.
    auto v6 = read_proc_file("/proc/net/tcp6", kCap);
    if (!v6 && ::access("/proc/net/tcp6", F_OK) == 0) return error(v6.error());
    if (v6) out.text += *v6;
    return out;
  }

  bool loopback_port_free(std::uint16_t port) override {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return false;
    const int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(s.fd, 1) == 0;
  }

  Status rename_no_replace(const std::filesystem::path& from,
                           const std::filesystem::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return error(error_text(errno));
    // A file system without the flag: a hard link cannot replace an existing name either.
    if (::link(from.c_str(), to.c_str()) != 0) return error(error_text(errno));
    ::unlink(from.c_str());
    return {};
  }

  Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    std::size_t max_output) override {
    return run_child(argv, timeout, max_output, false);
  }

  SystemKind system_kind() override { return SystemKind::Posix; }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  Result<std::unique_ptr<Process>, SpawnError> spawn_logged(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& log) override {
    if (argv.empty()) return SpawnError{false, "没有要运行的程序。"};
    Fd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (out.fd < 0) return SpawnError{true, error_text(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a tree kill reaches whatever it starts; and the signal mask and
    // the SIGPIPE disposition of a fresh program, whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return SpawnError{false, error_text(rc)};
    return std::unique_ptr<Process>(new ChildOfOurs(pid));
  }

  bool process_alive(std::uint32_t pid) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) S ppid ...": the name may hold anything, so the fields follow its last ")".
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    if (state != 'Z' && state != 'X') return true;
    long parent = -1;
    std::sscanf(stat->c_str() + close + 3, " %ld", &parent);
    if (parent == ::getpid()) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    return false;
  }

  bool process_runs(std::uint32_t pid, const std::filesystem::path& program) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ec);
    if (ec) return false;
    char target[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n >= 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      // A program file replaced while it runs shows with this mark.
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
      return exe == wanted.native();
    }
    if (errno != EACCES && errno != EPERM) return false;
    // Another user's process (the elevated kernel) hides its program file, not its arguments.
    auto cmdline = read_small_file(proc + "/cmdline");
    if (!cmdline) return false;
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (first.empty()) return false;
    const std::filesystem::path named = std::filesystem::weakly_canonical(first, ec);
    return !ec && named == wanted;
  }

  void kill_process_tree(std::uint32_t pid) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    const auto p = static_cast<pid_t>(pid);
    if (::getpgid(p) == p) ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
  }

  bool is_admin() override {
    if (::geteuid() == 0) return true;
    // The effective capability set: a hexadecimal mask, CAP_NET_ADMIN being bit 12.
    auto status = read_small_file("/proc/self/status");
    if (!status) return false;
    const auto at = status->find("\nCapEff:");
    if (at == std::string::npos) return false;
    const unsigned long long caps = std::strtoull(status->c_str() + at + 8, nullptr, 16);
    return (caps >> 12) & 1u;
  }

  Result<ProgramOutput> run_program_with_errors(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout,
                                                std::size_t max_output) override {
    return run_child(argv, timeout, max_output, true);
  }

  Result<ProgramOutput> run_as_admin(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout,
                                     std::size_t max_output) override {
    // pkexec answers 126 for a dismissed prompt, the value of kElevationDismissed.
    std::vector<std::string> full = {"pkexec"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_child(full, timeout, max_output, true);
  }

  Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                        const ExchangeLimits& limits) override {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return error(error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return error(error_text(errno));
      pollfd p{s.fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limits.connect.count())) != 1) {
        return error(error_text(ETIMEDOUT));
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return error(error_text(err));
    }
    // Blocking from here on, each write and read bounded by the time-out.
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = limits.io.count() / 1000;
    tv.tv_usec = (limits.io.count() % 1000) * 1000;
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error(error_text(n < 0 ? errno : EIO));
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char piece[2048];
    while (reply.size() <= limits.max_reply) {
      const ssize_t n = ::recv(s.fd, piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // closed, failed or timed out: what arrived is the answer
      reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply;
  }

 private:
  static Status fail_and_close(int fd) {
    const int err = errno;
    ::close(fd);
    return error(error_text(err));
  }
};

}  // namespace

Env& system_env() {
  static PosixEnv env;
  return env;
}

std::string error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace platform
