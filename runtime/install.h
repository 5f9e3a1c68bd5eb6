// Installation of the carried kernel and geodata before every kernel start.
//
// The program carries the kernel's release archive for its own platform, a manifest that locks
// the release (values, allowed assets and their SHA-256 digests) and the two geodata files. Nothing
// is ever downloaded: `install_kernel` checks the manifest against the values compiled into the
// program, keeps or rewrites the archive under `kernel/cache`, unpacks the executable to
// `kernel/bin`, and `ensure_geodata` keeps or rewrites `geoip.metadb` and `geosite.dat`. Every
// file written is read back and checked again. The module keeps no state and takes no lock; the
// caller passes every path in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/result.h"

namespace larkspan::runtime {

/// Why the kernel could not be installed. The detail (reader, file system, decoder) is never
/// shown; it only selects the variant.
enum class KernelInstallError { AssetNotLocked, DigestMismatch, Unpack, Write, TooLarge };

/// The user's message for an installation failure.
std::string install_error_message(KernelInstallError error);

/// Success or the installation failure.
using InstallStatus = Result<std::monostate, KernelInstallError>;

/// One release asset as the manifest lists it.
struct AssetEntry {
  std::string os;
  std::string arch;
  std::string name;
  std::string sha256;
};

/// The carried manifest, read strictly.
struct AssetManifest {
  std::string tag;
  std::string locked_on;
  std::string locked_tz;
  std::string repo;
  std::string integrity;
  std::string amd64_policy;
  std::string download_url_pattern;
  std::vector<AssetEntry> assets;
};

/// The carried release archive: its asset name and bytes.
struct CarriedArchive {
  std::string_view name;
  std::string_view bytes;
};

/// Everything `install_kernel` works from: the manifest text, the archive, and the build's
/// platform words (constants of the build, never read from the running system).
struct CarriedKernel {
  std::string_view manifest_text;
  CarriedArchive archive;
  std::string_view os_word;
  std::string_view arch_word;
};

/// The kernel data carried by this build.
CarriedKernel carried_kernel();

/// One carried geodata file: its name, expected SHA-256 (hexadecimal) and content.
struct GeodataFile {
  std::string_view name;
  std::string_view sha256;
  std::string_view bytes;
};

/// The two carried geodata files, geoip.metadb then geosite.dat.
std::vector<GeodataFile> geodata_table();

/// Checks the carried manifest, keeps or rewrites the cached archive and unpacks the kernel
/// executable to `<kernel_dir>/bin/mihomo` (`mihomo.exe` on windows), written at every call.
/// Gives the executable's path. Every file is written new under "<name>.partial" and renamed
/// over its target, so a symbolic link at either name is never written through and a kernel
/// still running from the old executable is not disturbed.
Result<std::filesystem::path, KernelInstallError> install_kernel(
    const std::filesystem::path& kernel_dir, const CarriedKernel& carried);

/// Checks the carried geodata against their digests, then keeps every matching file in
/// `kernel_dir` and rewrites the others through "<name>.partial". Errors are the user's message.
Status ensure_geodata(const std::filesystem::path& kernel_dir,
                      const std::vector<GeodataFile>& entries);

/// A platform word mapped to the manifest's words ("windows", "darwin", "linux"; "amd64",
/// "arm64"), or none when the word is refused.
std::optional<std::string> map_os_word(std::string_view word);
std::optional<std::string> map_arch_word(std::string_view word);

/// Reads the manifest text strictly: exactly the eight keys, each once, strings except the
/// `assets` array of objects with exactly os, arch, name and sha256; nothing but white space after
/// the closing brace. None on any deviation.
std::optional<AssetManifest> read_asset_manifest(std::string_view text);

/// Checks the manifest's values, count and asset rules against the locked release.
bool manifest_matches_lock(const AssetManifest& manifest);

/// The first entry, in order, whose os and arch equal the two texts exactly.
const AssetEntry* find_asset_entry(const std::vector<AssetEntry>& entries, std::string_view os,
                                   std::string_view arch);

/// Outcome of comparing bytes with an expected digest text.
enum class DigestCheck { Match, Mismatch, Malformed };

/// Compares the SHA-256 of `bytes` with `expected`: 64 hexadecimal digits of either case, or the
/// same after "sha256:", white space around allowed.
DigestCheck check_sha256(std::string_view bytes, std::string_view expected);

/// The SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// True when the whole file can be read and its `sha256_hex` equals `hex` exactly.
bool file_sha256_matches(const std::filesystem::path& path, std::string_view hex);

/// Keeps the cache file when it matches `expected`, else rewrites it from the carried archive.
InstallStatus verify_kernel_file(const CarriedArchive& carried, std::string_view asset_name,
                                 const std::filesystem::path& cache_path,
                                 std::string_view expected);

/// Replaces `path` with `bytes` (through "<path>.partial") after checking them against
/// `expected`.
InstallStatus rewrite_kernel_file(const std::filesystem::path& path, std::string_view bytes,
                                  std::string_view expected);

/// The kernel executable inside a release archive: a ".gz" stream, or the first ZIP entry that
/// is a plain file named mihomo, mihomo.exe or mihomo-*.exe. Fails with `Unpack`.
Result<std::string, KernelInstallError> extract_kernel_binary(std::string_view asset_name,
                                                              std::string_view bytes);

/// The largest carried archive that is written to the cache (80 MiB).
inline constexpr std::size_t MAX_KERNEL_ARCHIVE_BYTES = 0x5000000;

}  // namespace larkspan::runtime
