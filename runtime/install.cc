#include "runtime/install.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/text.h"
#include "runtime/carried_data.h"
#include "runtime/locked_release.h"

namespace larkspan::runtime {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf;
  while (true) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    out.append(buf.data(), n);
    if (n < buf.size()) break;
  }
  if (std::ferror(f.get())) return std::nullopt;
  return out;
}

/// Creates `path`, which must not exist yet, and writes `bytes` whole; gives the system's text
/// of a failure. The exclusive creation never opens what a symbolic link at `path` points to.
std::optional<std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) return std::generic_category().message(errno);
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int write_errno = errno;
  bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    return std::generic_category().message(written ? errno : write_errno);
  }
  return std::nullopt;
}

/// Replaces `target` with `bytes`: writes a new "<target>.partial" (removing whatever has that
/// name, a planted link included) and renames it over the target. The rename replaces the
/// directory entry, so a link at the target is replaced rather than followed, and a kernel
/// still running from the old file keeps it. A failed rename leaves the partial file.
std::optional<std::string> replace_through_partial(const fs::path& target, std::string_view bytes,
                                                   bool executable) {
  fs::path partial = target;
  partial += ".partial";
  std::error_code ec;
  fs::remove(partial, ec);
  if (ec) return ec.message();
  if (auto failure = write_new_file(partial, bytes)) return failure;
  if (executable) {
    // nofollow: should the new file have been swapped for a link, nothing else changes mode.
    fs::permissions(partial, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add | fs::perm_options::nofollow, ec);
    if (ec) return ec.message();
  }
  fs::rename(partial, target, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

bool ends_with_at_least(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.ends_with(suffix);
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_kernel_entry_name(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view base = name;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == "mihomo" || base == "mihomo.exe") return true;
  // "mihomo-" and ".exe" must not share characters, so the name has at least 11 of them.
  return base.size() >= 11 && base.starts_with("mihomo-") && base.ends_with(".exe");
}

Result<std::string, KernelInstallError> gunzip(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return KernelInstallError::Unpack;
  std::string out;
  std::array<unsigned char, 32 * 1024> in_buf;
  std::array<unsigned char, 64 * 1024> out_buf;
  std::size_t pos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      if (pos == bytes.size()) break;  // the stream ends before its trailer
      std::size_t n = std::min(in_buf.size(), bytes.size() - pos);
      std::copy_n(bytes.data() + pos, n, in_buf.data());
      pos += n;
      zs.next_in = in_buf.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out_buf.data();
    zs.avail_out = static_cast<uInt>(out_buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.empty()) return KernelInstallError::Unpack;
  return out;
}

Result<std::string, KernelInstallError> unzip_kernel(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return KernelInstallError::Unpack;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return KernelInstallError::Unpack;
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* z) { zip_discard(z); });

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(za, index, 0);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, index, 0),
                                                           &zip_fclose);
    // An entry the reader cannot open (encrypted, unknown method, bad header) ends it all.
    if (raw_name == nullptr || !file) return KernelInstallError::Unpack;
    std::string_view name = raw_name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      constexpr zip_uint32_t kTypeMask = 0170000;
      constexpr zip_uint32_t kSymlink = 0120000;
      if (((attributes >> 16) & kTypeMask) == kSymlink) continue;
    }
    if (!is_kernel_entry_name(name)) continue;

    // The first matching entry decides; later ones are not looked at even when it fails.
    std::string out;
    std::array<char, 64 * 1024> buf;
    while (true) {
      zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
      if (n < 0) return KernelInstallError::Unpack;  // read error or CRC mismatch
      if (n == 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (out.empty()) return KernelInstallError::Unpack;
    return out;
  }
  return KernelInstallError::Unpack;
}

std::string_view trimmed_ascii_lower_view(std::string_view word, std::string& storage) {
  storage = ascii_lower(trim(word));
  return storage;
}

}  // namespace

std::string install_error_message(KernelInstallError error) {
  switch (error) {
    case KernelInstallError::AssetNotLocked:
      return "内核资产不在锁定清单内，已拒绝启动。";
    case KernelInstallError::DigestMismatch:
      return "内核校验失败，已拒绝启动。";
    case KernelInstallError::Unpack:
      return "内核压缩包无法解压。";
    case KernelInstallError::Write:
      return "无法写入内核文件。";
    case KernelInstallError::TooLarge:
      return "内核文件过大，已拒绝。";
  }
  return "内核校验失败，已拒绝启动。";
}

std::optional<std::string> map_os_word(std::string_view word) {
  std::string storage;
  std::string_view w = trimmed_ascii_lower_view(word, storage);
  if (w.empty() || w.find("compatible") != std::string_view::npos) return std::nullopt;
  if (w == "windows" || w == "win32") return "windows";
  if (w == "macos" || w == "osx" || w == "darwin") return "darwin";
  if (w == "linux") return "linux";
  return std::nullopt;
}

std::optional<std::string> map_arch_word(std::string_view word) {
  std::string storage;
  std::string_view w = trimmed_ascii_lower_view(word, storage);
  for (std::string_view refused : {"compatible", "-v1", "-v2", "-v3", "go1"}) {
    if (w.find(refused) != std::string_view::npos) return std::nullopt;
  }
  if (w == "x86_64" || w == "amd64") return "amd64";
  if (w == "aarch64" || w == "arm64") return "arm64";
  return std::nullopt;
}

std::optional<AssetManifest> read_asset_manifest(std::string_view text) {
  // nlohmann keeps the last of repeated keys silently, so repeats are caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || repeated || !doc.is_object() || doc.size() != 8) return std::nullopt;

  AssetManifest m;
  const std::pair<const char*, std::string*> strings[] = {
      {"tag", &m.tag},
      {"locked_on", &m.locked_on},
      {"locked_tz", &m.locked_tz},
      {"repo", &m.repo},
      {"integrity", &m.integrity},
      {"amd64_policy", &m.amd64_policy},
      {"download_url_pattern", &m.download_url_pattern},
  };
  for (const auto& [key, field] : strings) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_array()) return std::nullopt;
  for (const auto& item : *assets) {
    if (!item.is_object() || item.size() != 4) return std::nullopt;
    AssetEntry entry;
    const std::pair<const char*, std::string*> fields[] = {
        {"os", &entry.os}, {"arch", &entry.arch}, {"name", &entry.name}, {"sha256", &entry.sha256}};
    for (const auto& [key, field] : fields) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    m.assets.push_back(std::move(entry));
  }
  return m;
}

bool manifest_matches_lock(const AssetManifest& m) {
  if (m.tag != LOCKED_TAG || m.locked_on != LOCKED_ON || m.locked_tz != LOCKED_TZ ||
      m.repo != LOCKED_REPO || m.integrity != LOCKED_INTEGRITY ||
      m.amd64_policy != LOCKED_AMD64_POLICY ||
      m.download_url_pattern != LOCKED_DOWNLOAD_URL_PATTERN ||
      m.assets.size() != LOCKED_ASSET_COUNT) {
    return false;
  }
  for (const auto& platform : LOCKED_PLATFORMS) {
    const AssetEntry* entry = find_asset_entry(m.assets, platform.os, platform.arch);
    if (entry == nullptr || entry->name != locked_asset_name(platform.os, platform.arch) ||
        entry->name.find("compatible") != std::string::npos ||
        !is_lower_hex_digest(entry->sha256)) {
      return false;
    }
  }
  return true;
}

const AssetEntry* find_asset_entry(const std::vector<AssetEntry>& entries, std::string_view os,
                                   std::string_view arch) {
  for (const auto& entry : entries) {
    if (entry.os == os && entry.arch == arch) return &entry;
  }
  return nullptr;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

DigestCheck check_sha256(std::string_view bytes, std::string_view expected) {
  std::string_view text = trim(expected);
  if (text.size() <= 6) return DigestCheck::Malformed;
  if (text.starts_with("sha256:")) {
    if (text.size() != 71) return DigestCheck::Malformed;
    text.remove_prefix(7);
  } else if (text.size() != 64) {
    return DigestCheck::Malformed;
  }
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return DigestCheck::Malformed;
  }
  return ascii_lower(text) == sha256_hex(bytes) ? DigestCheck::Match : DigestCheck::Mismatch;
}

bool file_sha256_matches(const fs::path& path, std::string_view hex) {
  auto content = read_whole_file(path);
  return content && sha256_hex(*content) == hex;
}

InstallStatus rewrite_kernel_file(const fs::path& path, std::string_view bytes,
                                  std::string_view expected) {
  if (check_sha256(bytes, expected) != DigestCheck::Match)
    return KernelInstallError::DigestMismatch;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec || replace_through_partial(path, bytes, false)) return KernelInstallError::Write;
  return std::monostate{};
}

InstallStatus verify_kernel_file(const CarriedArchive& carried, std::string_view asset_name,
                                 const fs::path& cache_path, std::string_view expected) {
  if (auto cached = read_whole_file(cache_path);
      cached && check_sha256(*cached, expected) == DigestCheck::Match) {
    return std::monostate{};
  }
  if (carried.name != asset_name) return KernelInstallError::AssetNotLocked;
  if (carried.bytes.size() > MAX_KERNEL_ARCHIVE_BYTES) return KernelInstallError::TooLarge;
  return rewrite_kernel_file(cache_path, carried.bytes, expected);
}

Result<std::string, KernelInstallError> extract_kernel_binary(std::string_view asset_name,
                                                              std::string_view bytes) {
  if (asset_name.size() < 3) return KernelInstallError::Unpack;
  if (asset_name.ends_with(".gz")) return gunzip(bytes);
  if (asset_name.size() <= 4 || !ends_with_at_least(asset_name, ".zip")) {
    return KernelInstallError::Unpack;
  }
  return unzip_kernel(bytes);
}

Result<fs::path, KernelInstallError> install_kernel(const fs::path& kernel_dir,
                                                    const CarriedKernel& carried) {
  auto os = map_os_word(carried.os_word);
  auto arch = map_arch_word(carried.arch_word);
  if (!os || !arch) return KernelInstallError::AssetNotLocked;

  auto manifest = read_asset_manifest(carried.manifest_text);
  if (!manifest || !manifest_matches_lock(*manifest)) return KernelInstallError::AssetNotLocked;
  const AssetEntry* entry = find_asset_entry(manifest->assets, *os, *arch);
  if (entry == nullptr) return KernelInstallError::AssetNotLocked;

  const fs::path cache_dir = kernel_dir / "cache";
  const fs::path bin_dir = kernel_dir / "bin";
  for (const auto& dir : {cache_dir, bin_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return KernelInstallError::Write;
  }

  const fs::path cache_path = cache_dir / entry->name;
  if (auto kept = verify_kernel_file(carried.archive, entry->name, cache_path, entry->sha256);
      !kept) {
    return kept.error();
  }
  // Read the archive back: what is unpacked is what lies on disk, checked once more.
  auto content = read_whole_file(cache_path);
  if (!content) return KernelInstallError::Write;
  if (check_sha256(*content, entry->sha256) != DigestCheck::Match) {
    std::error_code ignored;
    fs::remove(cache_path, ignored);
    return KernelInstallError::DigestMismatch;
  }

  auto binary = extract_kernel_binary(entry->name, *content);
  if (!binary) return binary.error();
  const bool windows = *os == "windows";
  const fs::path exe = bin_dir / (windows ? "mihomo.exe" : "mihomo");
  if (replace_through_partial(exe, *binary, !windows)) return KernelInstallError::Write;
  return exe;
}

Status ensure_geodata(const fs::path& kernel_dir, const std::vector<GeodataFile>& entries) {
  static constexpr std::string_view kNames[] = {"geoip.metadb", "geosite.dat"};
  std::vector<std::pair<const GeodataFile*, std::string>> checked;
  for (std::string_view name : kNames) {
    const GeodataFile* file = nullptr;
    for (const auto& entry : entries) {
      if (entry.name == name) {
        file = &entry;
        break;
      }
    }
    if (file == nullptr) return error("当前构建没有内置地理数据库，已拒绝启动。");
    std::string hex = sha256_hex(file->bytes);
    if (hex != ascii_lower(trim(file->sha256))) return error("地理数据库校验失败，已拒绝启动。");
    checked.emplace_back(file, std::move(hex));
  }

  const std::string write_failure = "无法写入地理数据库。";
  std::error_code ec;
  fs::create_directories(kernel_dir, ec);
  if (ec) return error(write_failure + ec.message());
  for (const auto& [file, hex] : checked) {
    const fs::path target = kernel_dir / file->name;
    if (file_sha256_matches(target, hex)) continue;
    if (auto failure = replace_through_partial(target, file->bytes, false)) {
      return error(write_failure + *failure);
    }
    if (!file_sha256_matches(target, hex)) {
      fs::remove(target, ec);
      return error("地理数据库校验失败，已拒绝启动。");
    }
  }
  return {};
}

CarriedKernel carried_kernel() {
  return CarriedKernel{
      carried_data::manifest_text(),
      CarriedArchive{carried_data::archive_name(), carried_data::archive_bytes()},
      carried_data::os_word(),
      carried_data::arch_word(),
  };
}

std::vector<GeodataFile> geodata_table() {
  return {
      GeodataFile{"geoip.metadb", carried_data::geoip_sha256(), carried_data::geoip_bytes()},
      GeodataFile{"geosite.dat", carried_data::geosite_sha256(), carried_data::geosite_bytes()},
  };
}

}  // namespace larkspan::runtime
