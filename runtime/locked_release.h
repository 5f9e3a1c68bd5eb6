// The kernel release this program is locked to. The carried manifest must repeat these values
// byte for byte; the build writes the manifest from them and the installer compares against
// them, so a manifest swapped in the data cannot unlock another release.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::runtime {

/// One operating-system and architecture pair of the locked release, in the manifest's words.
struct LockedPlatform {
  std::string_view os;
  std::string_view arch;
};

inline constexpr std::string_view LOCKED_TAG = "v1.19.33";
inline constexpr std::string_view LOCKED_ON = "2026-10-28";
inline constexpr std::string_view LOCKED_TZ = "Asia/Hong_Kong";
inline constexpr std::string_view LOCKED_REPO = "MetaCubeX/mihomo";
inline constexpr std::string_view LOCKED_INTEGRITY = "github_release_asset_digest";
inline constexpr std::string_view LOCKED_AMD64_POLICY = "default_asset_only";
inline constexpr std::string_view LOCKED_DOWNLOAD_URL_PATTERN =
    "https://github.com/MetaCubeX/mihomo/releases/download/{tag}/{asset}";

/// The manifest lists exactly this many assets.
inline constexpr std::size_t LOCKED_ASSET_COUNT = 6;

/// The platform pairs of the assets, in manifest order.
inline constexpr std::array<LockedPlatform, LOCKED_ASSET_COUNT> LOCKED_PLATFORMS = {{
    {"windows", "amd64"},
    {"windows", "arm64"},
    {"darwin", "amd64"},
    {"darwin", "arm64"},
    {"linux", "amd64"},
    {"linux", "arm64"},
}};

/// The archive extension of an os word: ZIP for windows, a gzip stream elsewhere.
constexpr std::string_view locked_extension(std::string_view os) {
  return os == "windows" ? "zip" : "gz";
}

/// The release asset name of a platform: "mihomo-{os}-{arch}-{tag}.{extension}".
inline std::string locked_asset_name(std::string_view os, std::string_view arch) {
  std::string name = "mihomo-";
  name.append(os).append("-").append(arch).append("-").append(LOCKED_TAG).append(".");
  name.append(locked_extension(os));
  return name;
}

}  // namespace larkspan::runtime
