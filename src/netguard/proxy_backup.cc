#include "netguard/proxy_backup.h"

#include <array>
#include <charconv>
#include <system_error>

#include "app/files.h"
#include "client/json_util.h"
#include "client/text.h"
#include "platform/env.h"

namespace larkspan {
namespace {

constexpr std::size_t kMaxBackupBytes = 64 * 1024;
// The form itself nests three deep (object, macos list, service); skipped keys get some room.
constexpr int kMaxBackupDepth = 16;

using nlohmann::json;

std::string oversize_text() { return "larger than " + std::to_string(kMaxBackupBytes) + " bytes"; }

// The deepest nesting of objects and arrays, counted without parsing (brackets inside strings do
// not count), so a hostile file is refused before a parser builds anything for it.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// The JSON reader's own description of a syntax error, with its line and column.
std::string syntax_error_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "unexpected byte-order mark at line 1, column 1";
  try {
    const json parsed = json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (what.starts_with('[')) {
      if (const std::size_t close = what.find("] "); close != std::string::npos) {
        what.erase(0, close + 2);
      }
    }
    return what;
  }
  return "invalid JSON";
}

// Reads one record of string and boolean fields from an object (all keys required, others
// skipped) or from an array of exactly the values in field order.
class RecordReader {
 public:
  RecordReader(const json& value, std::string what) : value_(value), what_(std::move(what)) {}

  template <std::size_t N>
  bool read(const std::array<const char*, N>& keys, std::array<const json*, N>& out) {
    if (value_.is_array()) {
      if (value_.size() != N) {
        return fail("invalid length " + std::to_string(value_.size()) + ", expected " + what_ +
                    " with " + std::to_string(N) + " elements");
      }
      for (std::size_t i = 0; i < N; ++i) out[i] = &value_[i];
      return true;
    }
    if (!value_.is_object()) return fail("invalid type: expected " + what_);
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value_.find(keys[i]);
      if (it == value_.end()) return fail(std::string("missing field `") + keys[i] + "`");
      out[i] = &*it;
    }
    return true;
  }

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  std::string error;

 private:
  const json& value_;
  std::string what_;
};

bool take_string(const json& v, const char* key, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = std::string("invalid type for `") + key + "`: expected a string";
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool take_bool(const json& v, const char* key, bool& out, std::string& err) {
  if (!v.is_boolean()) {
    err = std::string("invalid type for `") + key + "`: expected a boolean";
    return false;
  }
  out = v.get<bool>();
  return true;
}

constexpr std::array<const char*, 3> kWinKeys = {"enable", "server", "bypass"};
constexpr std::array<const char*, 7> kGnomeKeys = {
    "mode", "http_host", "http_port", "https_host", "https_port", "socks_host", "socks_port"};
constexpr std::array<const char*, 10> kMacKeys = {
    "name",          "web_enabled", "web_server",    "web_port",     "secure_enabled",
    "secure_server", "secure_port", "socks_enabled", "socks_server", "socks_port"};

// A record whose fields are all texts.
template <std::size_t N>
Status read_texts(const json& v, const char* what, const std::array<const char*, N>& keys,
                  const std::array<std::string*, N>& fields) {
  RecordReader r(v, what);
  std::array<const json*, N> f{};
  if (!r.read(keys, f)) return error(r.error);
  for (std::size_t i = 0; i < N; ++i) {
    if (!take_string(*f[i], keys[i], *fields[i], r.error)) return error(r.error);
  }
  return {};
}

Result<WinProxy> read_win(const json& v) {
  WinProxy w;
  Status st = read_texts<3>(v, "the windows values", kWinKeys, {&w.enable, &w.server, &w.bypass});
  if (!st) return error(st.error());
  return w;
}

Result<GnomeProxy> read_gnome(const json& v) {
  GnomeProxy g;
  Status st = read_texts<7>(v, "the linux values", kGnomeKeys,
                            {&g.mode, &g.http_host, &g.http_port, &g.https_host, &g.https_port,
                             &g.socks_host, &g.socks_port});
  if (!st) return error(st.error());
  return g;
}

Result<MacService> read_mac(const json& v) {
  RecordReader r(v, "a network service");
  std::array<const json*, 10> f{};
  if (!r.read(kMacKeys, f)) return error(r.error);
  MacService m;
  std::string& e = r.error;
  const bool ok = take_string(*f[0], kMacKeys[0], m.name, e) &&
                  take_bool(*f[1], kMacKeys[1], m.web_enabled, e) &&
                  take_string(*f[2], kMacKeys[2], m.web_server, e) &&
                  take_string(*f[3], kMacKeys[3], m.web_port, e) &&
                  take_bool(*f[4], kMacKeys[4], m.secure_enabled, e) &&
                  take_string(*f[5], kMacKeys[5], m.secure_server, e) &&
                  take_string(*f[6], kMacKeys[6], m.secure_port, e) &&
                  take_bool(*f[7], kMacKeys[7], m.socks_enabled, e) &&
                  take_string(*f[8], kMacKeys[8], m.socks_server, e) &&
                  take_string(*f[9], kMacKeys[9], m.socks_port, e);
  if (!ok) return error(e);
  return m;
}

Result<ProxyBackup> read_backup(const json& top) {
  const json* platform = nullptr;
  const json* macos = nullptr;
  const json* linux_part = nullptr;
  const json* windows = nullptr;
  if (top.is_array()) {
    if (top.size() != 4) {
      return error("invalid length " + std::to_string(top.size()) +
                   ", expected a backup with 4 elements");
    }
    platform = &top[0];
    macos = &top[1];
    linux_part = &top[2];
    windows = &top[3];
  } else if (top.is_object()) {
    auto find = [&](const char* key) -> const json* {
      auto it = top.find(key);
      return it == top.end() ? nullptr : &*it;
    };
    platform = find("platform");
    if (platform == nullptr) return error("missing field `platform`");
    macos = find("macos");
    linux_part = find("linux");
    windows = find("windows");
  } else {
    return error("invalid type: expected a backup object");
  }
  ProxyBackup b;
  std::string err;
  if (!take_string(*platform, "platform", b.platform, err)) return error(err);
  if (macos != nullptr) {
    if (!macos->is_array()) return error("invalid type for `macos`: expected a sequence");
    for (const json& service : *macos) {
      auto m = read_mac(service);
      if (!m) return error(m.error());
      b.macos.push_back(std::move(*m));
    }
  }
  if (linux_part != nullptr && !linux_part->is_null()) {
    auto g = read_gnome(*linux_part);
    if (!g) return error(g.error());
    b.linux = std::move(*g);
  }
  if (windows != nullptr && !windows->is_null()) {
    auto w = read_win(*windows);
    if (!w) return error(w.error());
    b.windows = std::move(*w);
  }
  return b;
}

// Moves an unusable backup out of the way under a free name, so a new backup can be written and
// the old one is still there to look at. Gives the new name.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  for (int i = 1; i < 100; ++i) {
    std::filesystem::path aside = path;
    aside += i == 1 ? ".broken" : ".broken-" + std::to_string(i);
    if (platform::env().rename_no_replace(path, aside)) return aside;
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec)) return std::nullopt;
  }
  return std::nullopt;
}

std::string kept_aside_text(const std::filesystem::path& path, std::string_view reason) {
  if (auto aside = set_aside(path)) {
    return "系统代理备份无法使用（" + std::string(reason) + "），已改名为 " +
           aside->filename().string() + " 保留。";
  }
  return "系统代理备份无法使用（" + std::string(reason) + "）。";
}

}  // namespace

std::filesystem::path proxy_backup_path(const std::filesystem::path& data_dir) {
  return kernel_dir(data_dir) / "proxy-backup.json";
}

std::string serialize_proxy_backup(const ProxyBackup& backup) {
  Json top = Json::object();
  top["platform"] = backup.platform;
  top["macos"] = Json::array();
  for (const MacService& m : backup.macos) {
    top["macos"].push_back(Json{{"name", m.name},
                                {"web_enabled", m.web_enabled},
                                {"web_server", m.web_server},
                                {"web_port", m.web_port},
                                {"secure_enabled", m.secure_enabled},
                                {"secure_server", m.secure_server},
                                {"secure_port", m.secure_port},
                                {"socks_enabled", m.socks_enabled},
                                {"socks_server", m.socks_server},
                                {"socks_port", m.socks_port}});
  }
  top["linux"] = nullptr;
  if (const auto& g = backup.linux) {
    top["linux"] = Json{{"mode", g->mode},
                        {"http_host", g->http_host},
                        {"http_port", g->http_port},
                        {"https_host", g->https_host},
                        {"https_port", g->https_port},
                        {"socks_host", g->socks_host},
                        {"socks_port", g->socks_port}};
  }
  top["windows"] = nullptr;
  if (const auto& w = backup.windows) {
    top["windows"] = Json{{"enable", w->enable}, {"server", w->server}, {"bypass", w->bypass}};
  }
  return dump_compact(top);
}

Result<ProxyBackup> parse_proxy_backup(std::string_view bytes) {
  if (bytes.size() > kMaxBackupBytes) return error(oversize_text());
  if (nesting_depth(bytes) > kMaxBackupDepth) {
    return error("nested deeper than " + std::to_string(kMaxBackupDepth) + " levels");
  }
  auto parsed = parse_json_document(bytes);
  if (!parsed) return error(syntax_error_text(bytes));
  if (!parsed->repeated_paths.empty()) {
    return error("duplicate field at " + *parsed->repeated_paths.begin());
  }
  return read_backup(parsed->value);
}

Status write_proxy_backup(const std::filesystem::path& data_dir, const ProxyBackup& backup) {
  const std::filesystem::path path = proxy_backup_path(data_dir);
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return {};
  }
  auto fail = [](std::string_view why) { return error("无法记录系统代理。" + std::string(why)); };
  const std::string bytes = serialize_proxy_backup(backup);
  if (Status st = create_dirs(path.parent_path()); !st) return fail(st.error());
  platform::Env& env = platform::env();
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (Status st = env.write_and_flush(tmp, bytes, platform::FileAccess::Default); !st) {
    return fail(st.error());
  }
  if (Status st = env.rename_no_replace(tmp, path); !st) {
    (void)remove_if_exists(tmp);
    // Another writer came first: its backup is as old as ours or older, and it stays.
    if (std::filesystem::exists(path, ec)) return {};
    return fail(st.error());
  }
  if (Status st = env.flush_dir(path.parent_path()); !st) return fail(st.error());
  return {};
}

std::uint32_t restored_enable_value(std::string_view enable) {
  if (proxy_enable_is_on(std::string(enable))) return 1;
  if (!enable.starts_with("0x") || enable.size() == 2) return 0;
  const std::string_view digits = enable.substr(2);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Only the reading's own form: lower-case digits without leading zeros.
  for (char c : digits) {
    if (c >= 'A' && c <= 'F') return 0;
  }
  if (digits.size() > 1 && digits.front() == '0') return 0;
  return value;
}

Status restore_system_proxy(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = proxy_backup_path(data_dir);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // No file, or one that cannot be looked at: nothing this run can put back.
  if (ec) return {};
  if (size > kMaxBackupBytes) return error(kept_aside_text(path, oversize_text()));
  auto bytes = read_file(path);
  if (!bytes) return {};
  auto backup = parse_proxy_backup(*bytes);
  if (!backup) return error(kept_aside_text(path, backup.error()));
  platform::Env& env = platform::env();
  const std::string here = env.platform_name();
  if (backup->platform != here) {
    return error(kept_aside_text(path, "platform " + backup->platform + ", not " + here));
  }
  if (backup->windows) {
    const WinProxy& w = *backup->windows;
    platform::ProxyChange change;
    change.enable = restored_enable_value(w.enable);
    // An empty server stands for a missing one and leaves the current list; the bypass list
    // stands for a missing one with "<local>", so an empty one is the user's own empty list.
    if (!w.server.empty()) change.server = w.server;
    change.bypass = w.bypass;
    // The file stays when the values cannot be written, for the next attempt.
    if (auto fault = env.write_proxy_values(change)) return error(proxy_fault_message(*fault));
  }
  (void)remove_if_exists(path);
  return {};
}

}  // namespace larkspan
