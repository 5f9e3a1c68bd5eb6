// The local profile: the nickname and avatar the user chose on this machine, stored beside the
// e-mail they belong to in local-profile.json. It never goes to the panel.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/result.h"

namespace larkspan {

struct LocalProfile {
  std::string email;
  std::string nickname;
  std::string avatar_data_url;
};

inline constexpr std::size_t kNicknameMaxChars = 32;
inline constexpr std::size_t kAvatarMaxBytes = 350000;

/// The stored profile; every problem reads as three empty texts.
LocalProfile load_local_profile(const std::filesystem::path& data_dir);

/// The reply {email, nickname, avatarDataUrl} of the page's load command.
std::string local_profile_reply(const LocalProfile& p);

/// Checks the limits, then replaces the file. The text of the first failing check is the error.
Status save_local_profile(const std::filesystem::path& data_dir, std::string_view email,
                          std::string_view nickname, std::string_view avatar_data_url);

}  // namespace larkspan
