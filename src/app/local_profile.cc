#include "app/local_profile.h"

#include "app/files.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr const char* kFileName = "local-profile.json";

}  // namespace

LocalProfile load_local_profile(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kFileName);
  if (!text) return {};
  auto doc = parse_json_document(*text);
  if (!doc || !doc->value.is_object()) return {};
  // A key of the file given twice leaves no way to tell which one was meant.
  for (const char* key : {"v", "email", "nickname", "avatar_data_url"}) {
    if (doc->repeated_keys.contains(key)) return {};
  }
  const auto& j = doc->value;
  auto v = j.find("v");
  auto email = j.find("email");
  if (v == j.end() || !is_json_unsigned_at_most(*v, 0xFFFFFFFFu) || v->get<std::uint64_t>() != 1) {
    return {};
  }
  if (email == j.end() || !email->is_string()) return {};
  LocalProfile p;
  p.email = email->get<std::string>();
  for (auto [key, field] : {std::pair{"nickname", &LocalProfile::nickname},
                            std::pair{"avatar_data_url", &LocalProfile::avatar_data_url}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return {};
    p.*field = it->get<std::string>();
  }
  return p;
}

std::string local_profile_reply(const LocalProfile& p) {
  Json j;
  j["email"] = p.email;
  j["nickname"] = p.nickname;
  j["avatarDataUrl"] = p.avatar_data_url;
  return dump_compact(j);
}

Status save_local_profile(const std::filesystem::path& data_dir, std::string_view email,
                          std::string_view nickname, std::string_view avatar_data_url) {
  const std::string_view nick = trim(nickname);
  if (count_code_points(nick) > kNicknameMaxChars) return error("昵称最多 32 个字。");
  const std::string_view mail = trim(email);
  if (avatar_data_url.size() > kAvatarMaxBytes) return error("头像文件太大。");
  if (!avatar_data_url.empty() &&
      (avatar_data_url.size() < 11 || !avatar_data_url.starts_with("data:image/"))) {
    return error("头像格式无效。");
  }
  if (Status st = create_dirs(data_dir); !st) return st;
  Json j;
  j["v"] = 1;
  j["email"] = mail;
  j["nickname"] = nick;
  j["avatar_data_url"] = avatar_data_url;
  return write_file_atomic(data_dir / kFileName, dump_pretty(j), platform::FileAccess::OwnerOnly);
}

}  // namespace larkspan
