// The data the build packs into the program (generated source; see runtime/CMakeLists.txt).
#pragma once

#include <string_view>

namespace larkspan::runtime::carried_data {

/// The locked manifest, exactly as carried.
std::string_view manifest_text();
/// The release archive of the build's platform: asset name and bytes.
std::string_view archive_name();
std::string_view archive_bytes();
/// The build's platform words.
std::string_view os_word();
std::string_view arch_word();
/// The geodata contents and their expected SHA-256 digests.
std::string_view geoip_bytes();
std::string_view geoip_sha256();
std::string_view geosite_bytes();
std::string_view geosite_sha256();

}  // namespace larkspan::runtime::carried_data
