#include "account/session_store.h"

#include "app/files.h"
#include "client/api_base.h"
#include "client/json_util.h"

namespace larkspan {
namespace {

constexpr const char* kSessionFile = "session.json";
constexpr const char* kCacheFile = "subscribe-cache.yaml";

}  // namespace

std::optional<Session> parse_session_file(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const auto& j = doc->value;
  auto v = j.find("v");
  if (v == j.end() || !is_json_unsigned_at_most(*v, 0xFFFFFFFFu)) return std::nullopt;
  for (const char* key : {"v", "api_base", "auth_data", "token", "is_admin", "email", "plan",
                          "traffic", "expires", "reset_day"}) {
    if (doc->repeated_keys.contains(key)) return std::nullopt;
  }
  Session s;
  struct Text {
    const char* key;
    std::string Session::*field;
    bool required;
  };
  static const Text kTexts[] = {
      {"api_base", &Session::api_base, true}, {"auth_data", &Session::auth_data, true},
      {"token", &Session::token, true},       {"email", &Session::email, true},
      {"plan", &Session::plan, false},        {"traffic", &Session::traffic, false},
      {"expires", &Session::expires, false},  {"reset_day", &Session::reset_day, false},
  };
  for (const Text& t : kTexts) {
    auto it = j.find(t.key);
    if (it == j.end()) {
      if (t.required) return std::nullopt;
      continue;
    }
    if (!it->is_string()) return std::nullopt;
    s.*t.field = it->get<std::string>();
  }
  auto admin = j.find("is_admin");
  if (admin == j.end() || !admin->is_boolean()) return std::nullopt;
  s.is_admin = admin->get<bool>();
  if (v->get<std::uint64_t>() != 1 || s.auth_data.empty()) return std::nullopt;
  if (!normalize_api_base(s.api_base)) return std::nullopt;
  return s;
}

std::string serialize_session_file(const Session& s) {
  Json j;
  j["v"] = 1;
  j["api_base"] = s.api_base;
  j["auth_data"] = s.auth_data;
  j["token"] = s.token;
  j["is_admin"] = s.is_admin;
  j["email"] = s.email;
  j["plan"] = s.plan;
  j["traffic"] = s.traffic;
  j["expires"] = s.expires;
  j["reset_day"] = s.reset_day;
  return dump_pretty(j);
}

AtomicWrite save_session(const std::filesystem::path& data_dir, const Session& s) {
  if (Status st = create_dirs(data_dir); !st) return st;
  return write_file_atomic(data_dir / kSessionFile, serialize_session_file(s),
                           platform::FileAccess::OwnerOnly);
}

Status clear_session_files(const std::filesystem::path& data_dir) {
  const Status first = remove_if_exists(data_dir / kSessionFile);
  const Status second = remove_if_exists(data_dir / kCacheFile);
  return !first ? first : second;
}

std::optional<Session> restore_session(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSessionFile;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto session = parse_session_file(*text);
  if (!session) (void)remove_if_exists(path);
  return session;
}

}  // namespace larkspan
