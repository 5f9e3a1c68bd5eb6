#include "runtime/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/locked_release.h"
#include "support/temp_dir.h"

namespace larkspan::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

std::string carried_digest() {
  const CarriedKernel carried = carried_kernel();
  return sha256_hex(carried.archive.bytes);
}

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const fs::file_time_type kOldTime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);

// --- the whole installation --------------------------------------------------------------

TEST(InstallKernel, ColdStartWritesCacheBinAndGeodata) {
  TempDir dir;
  const fs::path kernel = dir / "data" / "kernel";
  const CarriedKernel carried = carried_kernel();

  auto exe = install_kernel(kernel, carried);
  ASSERT_TRUE(exe.ok()) << install_error_message(exe.error());
  EXPECT_EQ(*exe, kernel / "bin" / "mihomo");
  EXPECT_EQ(read_text(kernel / "cache" / "mihomo-linux-amd64-v1.19.33.gz"), carried.archive.bytes);
  // The unpacked kernel is the executable the build packed.
  auto expected = extract_kernel_binary(carried.archive.name, carried.archive.bytes);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(read_text(*exe), *expected);
  EXPECT_NE(fs::status(*exe).permissions() & fs::perms::owner_exec, fs::perms::none);

  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  for (const auto& file : geodata_table()) {
    EXPECT_EQ(read_text(kernel / file.name), file.bytes);
    EXPECT_FALSE(fs::exists(kernel / (std::string(file.name) + ".partial")));
  }
}

TEST(InstallKernel, WarmStartKeepsCacheAndGeodataAndRewritesTheExecutable) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  ASSERT_TRUE(install_kernel(kernel, carried_kernel()).ok());
  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  const fs::path cache = kernel / "cache" / "mihomo-linux-amd64-v1.19.33.gz";
  const std::vector<fs::path> kept = {cache, kernel / "geoip.metadb", kernel / "geosite.dat"};
  for (const auto& p : kept) fs::last_write_time(p, kOldTime);
  fs::last_write_time(kernel / "bin" / "mihomo", kOldTime);

  ASSERT_TRUE(install_kernel(kernel, carried_kernel()).ok());
  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  for (const auto& p : kept) EXPECT_EQ(fs::last_write_time(p), kOldTime) << p;
  EXPECT_NE(fs::last_write_time(kernel / "bin" / "mihomo"), kOldTime);
}

TEST(InstallKernel, ChangedOrMissingCacheIsRewritten) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  const CarriedKernel carried = carried_kernel();
  const fs::path cache = kernel / "cache" / std::string(carried.archive.name);
  ASSERT_TRUE(install_kernel(kernel, carried).ok());

  std::string changed(carried.archive.bytes);
  changed[changed.size() / 2] ^= 0x01;
  write_text(cache, changed);
  ASSERT_TRUE(install_kernel(kernel, carried).ok());
  EXPECT_EQ(read_text(cache), carried.archive.bytes);

  fs::remove(cache);
  ASSERT_TRUE(install_kernel(kernel, carried).ok());
  EXPECT_EQ(read_text(cache), carried.archive.bytes);
}

// Links planted at every name the installer writes point at a file outside; it stays as it
// was, and the names end up as the installer's own files.
TEST(InstallKernel, PlantedLinksAreReplacedNeverWrittenThrough) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  const CarriedKernel carried = carried_kernel();
  const fs::path victim = dir / "victim";
  write_text(victim, "not the installer's");
  const std::string archive(carried.archive.name);
  const fs::path planted[] = {
      kernel / "bin" / "mihomo",     kernel / "bin" / "mihomo.partial",
      kernel / "cache" / archive,    kernel / "cache" / (archive + ".partial"),
      kernel / "geoip.metadb",       kernel / "geoip.metadb.partial",
      kernel / "geosite.dat.partial"};
  for (const fs::path& link : planted) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(victim, link);
  }
  fs::create_symlink(dir / "nowhere", kernel / "geosite.dat");  // dangling

  auto exe = install_kernel(kernel, carried);
  ASSERT_TRUE(exe.ok()) << install_error_message(exe.error());
  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  EXPECT_TRUE(read_text(victim) == "not the installer's") << "written through a link";
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  for (const fs::path& p :
       {*exe, kernel / "cache" / archive, kernel / "geoip.metadb", kernel / "geosite.dat"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(p).concat(".partial")))) << p;
  }
  EXPECT_TRUE(read_text(kernel / "cache" / archive) == carried.archive.bytes);
  EXPECT_NE(fs::status(*exe).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// The executable is replaced, not rewritten in place: a kernel still running from the old file
// (which the system would refuse to open for writing) keeps it.
TEST(InstallKernel, TheExecutableIsReplacedNotRewritten) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  auto exe = install_kernel(kernel, carried_kernel());
  ASSERT_TRUE(exe.ok());
  struct stat before {};
  ASSERT_EQ(::stat(exe->c_str(), &before), 0);
  ASSERT_TRUE(install_kernel(kernel, carried_kernel()).ok());
  struct stat after {};
  ASSERT_EQ(::stat(exe->c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(InstallKernel, CarriedBytesThatMissTheirDigestAreRefused) {
  TempDir dir;
  CarriedKernel carried = carried_kernel();
  // A well-formed digest that is not the archive's.
  const std::string manifest =
      replace_once(std::string(carried.manifest_text), carried_digest(), std::string(64, 'a'));
  carried.manifest_text = manifest;

  auto result = install_kernel(dir / "kernel", carried);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), KernelInstallError::DigestMismatch);
  EXPECT_EQ(install_error_message(result.error()), "内核校验失败，已拒绝启动。");
  EXPECT_FALSE(fs::exists(dir / "kernel" / "bin" / "mihomo"));
}

TEST(InstallKernel, StrictManifestAndPlatformFailuresAreNotLocked) {
  const CarriedKernel base = carried_kernel();
  const std::string text(base.manifest_text);
  const std::string digest = carried_digest();
  const std::string linux_asset = "\"name\": \"mihomo-linux-amd64-v1.19.33.gz\"";
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string seventh_asset =
      "    {\r\n      \"os\": \"linux\",\r\n      \"arch\": \"amd64\",\r\n      \"name\": "
      "\"mihomo-linux-amd64-v1.19.33.gz\",\r\n      \"sha256\": \"" +
      digest + "\"\r\n    }\r\n  ]";
  const std::string last_close = "    }\r\n  ]";

  struct Case {
    const char* what;
    std::string manifest;
    std::string_view os = "linux";
    std::string_view arch = "x86_64";
    std::string_view archive_name = {};  // empty: the carried name
  } cases[] = {
      {"extra key in an asset", replace_once(text, linux_asset, linux_asset + ", \"size\": \"1\"")},
      {"seventh asset", replace_once(text, last_close, "    },\r\n" + seventh_asset)},
      {"upper-case digest", replace_once(text, digest, upper_digest)},
      {"compatible asset name", replace_once(text, "mihomo-linux-amd64-v1.19.33.gz",
                                             "mihomo-linux-amd64-compatible-v1.19.33.gz")},
      {"repeated key", replace_once(text, "  \"tag\": \"v1.19.33\",",
                                    "  \"tag\": \"v1.19.33\",\r\n  \"tag\": \"v1.19.33\",")},
      {"missing key", replace_once(text, "  \"locked_tz\": \"Asia/Hong_Kong\",\r\n", "")},
      {"unknown key", replace_once(text, "\"locked_tz\"", "\"locked_tx\"")},
      {"text after the brace", text + "x"},
      {"other tag", replace_once(text, "\"tag\": \"v1.19.33\"", "\"tag\": \"v1.19.32\"")},
      {"value not a string", replace_once(text, "\"2026-10-28\"", "20261028")},
      {"short digest", replace_once(text, digest, digest.substr(1))},
      {"refused os word", text, "freebsd"},
      {"os word with compatible", text, "linux-compatible"},
      {"arch level suffix", text, "linux", "amd64-v3"},
      {"empty arch", text, "linux", ""},
      {"carried archive named differently", text, "linux", "amd64", "mihomo-linux-amd64.gz"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CarriedKernel carried = base;
    carried.manifest_text = c.manifest;
    carried.os_word = c.os;
    carried.arch_word = c.arch;
    if (!c.archive_name.empty()) carried.archive.name = c.archive_name;
    auto result = install_kernel(dir / "kernel", carried);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), KernelInstallError::AssetNotLocked) << c.what;
  }
  // Trailing white space, upper-case platform words and their aliases are fine.
  TempDir dir;
  CarriedKernel carried = base;
  const std::string padded = text + " \r\n";
  carried.manifest_text = padded;
  carried.os_word = " Linux ";
  carried.arch_word = "AMD64";
  EXPECT_TRUE(install_kernel(dir / "kernel", carried).ok());
}

TEST(InstallKernel, OversizedCarriedArchiveIsRefused) {
  TempDir dir;
  CarriedKernel carried = carried_kernel();
  const std::string huge(MAX_KERNEL_ARCHIVE_BYTES + 1, 'x');
  carried.archive.bytes = huge;
  auto result = install_kernel(dir / "kernel", carried);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), KernelInstallError::TooLarge);
  EXPECT_EQ(install_error_message(result.error()), "内核文件过大，已拒绝。");
}

TEST(InstallKernel, UnwritableFoldersAreWriteErrors) {
  TempDir dir;
  write_text(dir / "kernel", "a file where the folder belongs");
  auto result = install_kernel(dir / "kernel", carried_kernel());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), KernelInstallError::Write);
  EXPECT_EQ(install_error_message(result.error()), "无法写入内核文件。");
}

// --- digests ----------------------------------------------------------------------------

TEST(CheckSha256, Forms) {
  const std::string hex = sha256_hex("abc");
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    DigestCheck check;
  } cases[] = {
      {hex, DigestCheck::Match},
      {upper, DigestCheck::Match},
      {"sha256:" + hex, DigestCheck::Match},
      {" \t" + hex + " \n", DigestCheck::Match},
      {sha256_hex("abd"), DigestCheck::Mismatch},
      {"SHA256:" + hex, DigestCheck::Malformed},
      {hex.substr(1), DigestCheck::Malformed},
      {hex + "0", DigestCheck::Malformed},
      {hex.substr(1) + "g", DigestCheck::Malformed},
      {hex + "0123456", DigestCheck::Malformed},  // 71 bytes without the prefix
      {"abc", DigestCheck::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(check_sha256("abc", c.expected), c.check) << c.expected;
}

// --- archives ---------------------------------------------------------------------------

enum class Kind { File, Directory, Symlink };
struct ZipEntry {
  std::string name;
  std::string content;
  Kind kind = Kind::File;
};

std::string make_zip(const TempDir& dir, const std::vector<ZipEntry>& entries,
                     bool stored = false) {
  const fs::path path = dir / "test.zip";
  fs::remove(path);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.kind == Kind::Directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    EXPECT_GE(index, 0) << e.name;
    if (e.kind == Kind::Symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       0120777u << 16);
    }
  }
  EXPECT_EQ(zip_close(za), 0);
  return read_text(path);
}

TEST(ExtractKernelBinary, ZipEntryNames) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* found;  // nullptr: Unpack
  } cases[] = {
      {"exe name", {{"README.md", "read me"}, {"mihomo.exe", "K1"}}, "K1"},
      {"backslash path", {{"bin\\mihomo.exe", "K2"}}, "K2"},
      {"slash path, no extension", {{"x/mihomo", "K3"}}, "K3"},
      {"release name", {{"mihomo-x.exe", "K4"}}, "K4"},
      {"release name, full", {{"mihomo-windows-amd64.exe", "K5"}}, "K5"},
      {"capital letter", {{"Mihomo.exe", "no"}}, nullptr},
      {"upper-case extension", {{"mihomo.EXE", "no"}}, nullptr},
      {"prefix only", {{"mihomo-", "no"}}, nullptr},
      {"wrong name", {{"kernel.exe", "no"}}, nullptr},
      {"directory", {{"mihomo/", "", Kind::Directory}}, nullptr},
      {"directory before the file", {{"mihomo.exe/", "", Kind::Directory}, {"mihomo", "K6"}}, "K6"},
      {"symlink", {{"mihomo", "target", Kind::Symlink}}, nullptr},
      {"symlink before the file",
       {{"mihomo.exe", "t", Kind::Symlink}, {"a/mihomo.exe", "K7"}},
       "K7"},
      {"first match empty", {{"mihomo.exe", ""}, {"mihomo-x.exe", "later"}}, nullptr},
      {"no entries", {}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result =
        extract_kernel_binary("mihomo-windows-amd64-v1.19.33.zip", make_zip(dir, c.entries));
    if (c.found == nullptr) {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), KernelInstallError::Unpack) << c.what;
    } else {
      ASSERT_TRUE(result.ok()) << c.what;
      EXPECT_EQ(*result, c.found) << c.what;
    }
  }
}

TEST(ExtractKernelBinary, DamagedEntryFailsItsCrc) {
  TempDir dir;
  const std::string content = "kernel bytes that are stored, not deflated";
  std::string zip = make_zip(dir, {{"mihomo.exe", content}}, /*stored=*/true);
  ASSERT_TRUE(extract_kernel_binary("k.zip", zip).ok());
  auto at = zip.find(content);
  ASSERT_NE(at, std::string::npos);
  zip[at] ^= 0x20;
  auto result = extract_kernel_binary("k.zip", zip);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), KernelInstallError::Unpack);
}

TEST(ExtractKernelBinary, NamesAndGzipStreams) {
  const std::string gz = gzip("kernel");
  struct Case {
    const char* name;
    std::string bytes;
    const char* found;
  } cases[] = {
      {"mihomo-linux-amd64-v1.19.33.gz", gz, "kernel"},
      {"k.gz", gz, "kernel"},
      {"mihomo-linux-amd64-v1.19.33.gz", "not gzip at all", nullptr},
      {"mihomo-linux-amd64-v1.19.33.gz", gz.substr(0, gz.size() / 2), nullptr},  // cut short
      {"mihomo-linux-amd64-v1.19.33.gz", gzip(""), nullptr},                     // empty kernel
      {"mihomo-linux-amd64-v1.19.33.tar", gz, nullptr},
      {"mihomo-windows-amd64-v1.19.33.zip", "not a zip", nullptr},
      {".zip", gz, nullptr},
      {"gz", gz, nullptr},
  };
  for (const auto& c : cases) {
    auto result = extract_kernel_binary(c.name, c.bytes);
    if (c.found == nullptr) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), KernelInstallError::Unpack) << c.name;
      EXPECT_EQ(install_error_message(result.error()), "内核压缩包无法解压。");
    } else {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(*result, c.found);
    }
  }
}

// --- geodata ----------------------------------------------------------------------------

TEST(EnsureGeodata, CarriedEntriesMustBePresentAndMatch) {
  TempDir dir;
  const std::string ip = "ip data", site = "site data";
  const std::string ip_hex = sha256_hex(ip), site_hex = sha256_hex(site);
  std::string ip_upper = ip_hex;
  for (char& c : ip_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ip_padded = " " + ip_upper + " ";
  struct Case {
    const char* what;
    std::vector<GeodataFile> entries;
    const char* message;  // nullptr: success
  } cases[] = {
      {"no geoip", {{"geosite.dat", site_hex, site}}, "当前构建没有内置地理数据库，已拒绝启动。"},
      {"no geosite", {{"geoip.metadb", ip_hex, ip}}, "当前构建没有内置地理数据库，已拒绝启动。"},
      {"geoip digest wrong",
       {{"geoip.metadb", site_hex, ip}, {"geosite.dat", site_hex, site}},
       "地理数据库校验失败，已拒绝启动。"},
      {"geosite digest wrong",
       {{"geoip.metadb", ip_hex, ip}, {"geosite.dat", ip_hex, site}},
       "地理数据库校验失败，已拒绝启动。"},
      {"digest in capitals with blanks",
       {{"geosite.dat", site_hex, site}, {"geoip.metadb", ip_padded, ip}},
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir kernel;
    auto status = ensure_geodata(kernel.path(), c.entries);
    if (c.message == nullptr) {
      ASSERT_TRUE(status.ok()) << c.what << ": " << status.error();
      EXPECT_EQ(read_text(kernel / "geoip.metadb"), ip);
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.error(), c.message) << c.what;
      // Nothing is written before both entries are checked.
      EXPECT_FALSE(fs::exists(kernel / "geoip.metadb")) << c.what;
    }
  }
}

TEST(EnsureGeodata, ChangedFileIsRewrittenAndAnUnreplaceableOneLeavesItsPartial) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  write_text(kernel / "geosite.dat", "changed on disk");
  ASSERT_TRUE(ensure_geodata(kernel, geodata_table()).ok());
  EXPECT_EQ(read_text(kernel / "geosite.dat"), geodata_table()[1].bytes);

  // A non-empty folder in the target's place cannot be replaced by the rename.
  fs::remove(kernel / "geoip.metadb");
  write_text(kernel / "geoip.metadb" / "inside", "x");
  auto status = ensure_geodata(kernel, geodata_table());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("无法写入地理数据库。")) << status.error();
  EXPECT_GT(status.error().size(), std::string("无法写入地理数据库。").size());
  EXPECT_EQ(read_text(kernel / "geoip.metadb.partial"), geodata_table()[0].bytes);
}

// --- the carried manifest ---------------------------------------------------------------

TEST(CarriedManifest, HasItsLockedTextForm) {
  const std::string_view text = carried_kernel().manifest_text;
  EXPECT_EQ(text.size(), 1506u);
  EXPECT_TRUE(text.starts_with("{\r\n  \"tag\": \"v1.19.33\",\r\n"));
  EXPECT_TRUE(text.ends_with("\r\n  ]\r\n}\r\n"));
  auto manifest = read_asset_manifest(text);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest_matches_lock(*manifest));
  ASSERT_EQ(manifest->assets.size(), LOCKED_ASSET_COUNT);
  for (std::size_t i = 0; i < LOCKED_ASSET_COUNT; ++i) {
    EXPECT_EQ(manifest->assets[i].os, LOCKED_PLATFORMS[i].os);
    EXPECT_EQ(manifest->assets[i].arch, LOCKED_PLATFORMS[i].arch);
  }
  const AssetEntry* linux_amd64 = find_asset_entry(manifest->assets, "linux", "amd64");
  ASSERT_NE(linux_amd64, nullptr);
  EXPECT_EQ(linux_amd64->sha256, carried_digest());
  EXPECT_EQ(LOCKED_DOWNLOAD_URL_PATTERN.size(), 67u);
}

}  // namespace
}  // namespace larkspan::runtime
