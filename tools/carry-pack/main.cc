// Packs the kernel data that the program carries: the release archive of the build's platform
// (the given archive as it is, or a gzip stream made from a kernel executable), the locked
// manifest in its exact text form, and the two geodata files (given ones, or small stand-ins).
// Writes them to an output folder and as one generated C++ source that embeds them.
//
// usage: larkspan-carry-pack --out-dir DIR --out-cc FILE --os OS --arch ARCH
//          (--kernel-exe FILE | --archive FILE) [--geoip FILE] [--geosite FILE]
//          --digests D1,D2,D3,D4,D5,D6
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/locked_release.h"

namespace {

namespace fs = std::filesystem;
using larkspan::runtime::LOCKED_PLATFORMS;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "larkspan-carry-pack: " << what << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) fail("cannot write " + p.string());
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d;
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// One gzip stream with an empty header (no name, no time), so the build is reproducible.
std::string gzip(const std::string& bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2");
  }
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string manifest_text(const std::vector<std::string>& digests) {
  using namespace larkspan::runtime;
  const std::string crlf = "\r\n";
  auto line = [&](int indent, const std::string& key, std::string_view value, bool comma) {
    return std::string(indent, ' ') + "\"" + key + "\": \"" + std::string(value) + "\"" +
           (comma ? "," : "") + crlf;
  };
  std::string t = "{" + crlf;
  t += line(2, "tag", LOCKED_TAG, true);
  t += line(2, "locked_on", LOCKED_ON, true);
  t += line(2, "locked_tz", LOCKED_TZ, true);
  t += line(2, "repo", LOCKED_REPO, true);
  t += line(2, "integrity", LOCKED_INTEGRITY, true);
  t += line(2, "amd64_policy", LOCKED_AMD64_POLICY, true);
  t += line(2, "download_url_pattern", LOCKED_DOWNLOAD_URL_PATTERN, true);
  t += "  \"assets\": [" + crlf;
  for (std::size_t i = 0; i < LOCKED_PLATFORMS.size(); ++i) {
    const auto& p = LOCKED_PLATFORMS[i];
    t += "    {" + crlf;
    t += line(6, "os", p.os, true);
    t += line(6, "arch", p.arch, true);
    t += line(6, "name", locked_asset_name(p.os, p.arch), true);
    t += line(6, "sha256", digests[i], false);
    t += std::string("    }") + (i + 1 < LOCKED_PLATFORMS.size() ? "," : "") + crlf;
  }
  t += "  ]" + crlf + "}" + crlf;
  return t;
}

// A C++ string literal of the bytes, split into lines; octal escapes always take three digits
// so that a following digit can never extend them.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      column += 4;
    }
    if (column >= 96) {
      out += "\"\n\"";
      column = 0;
    }
  }
  return out + "\"";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* required : {"--out-dir", "--out-cc", "--os", "--arch", "--digests"}) {
    if (opt[required].empty()) fail(std::string("missing ") + required);
  }
  const std::string os = opt["--os"];
  const std::string arch = opt["--arch"];
  const std::string asset = larkspan::runtime::locked_asset_name(os, arch);

  std::string archive;
  if (!opt["--archive"].empty()) {
    archive = read_file(opt["--archive"]);
  } else if (!opt["--kernel-exe"].empty()) {
    if (larkspan::runtime::locked_extension(os) != "gz") {
      fail("packing an executable makes a gzip stream; give --archive for " + os);
    }
    archive = gzip(read_file(opt["--kernel-exe"]));
  } else {
    fail("give --archive or --kernel-exe");
  }

  std::vector<std::string> digests = split(opt["--digests"], ',');
  if (digests.size() != LOCKED_PLATFORMS.size()) fail("--digests needs six digests");
  // The installer refuses a manifest with a malformed digest, so such a build would never start.
  for (const auto& d : digests) {
    if (d.size() != 64 || d.find_first_not_of("0123456789abcdef") != std::string::npos) {
      fail("not a lower-case SHA-256 digest: " + d);
    }
  }
  bool carried_listed = false;
  for (std::size_t i = 0; i < LOCKED_PLATFORMS.size(); ++i) {
    if (LOCKED_PLATFORMS[i].os == os && LOCKED_PLATFORMS[i].arch == arch) {
      digests[i] = sha256_hex(archive);
      carried_listed = true;
    }
  }
  if (!carried_listed) fail("no locked asset for " + os + "/" + arch);
  const std::string manifest = manifest_text(digests);

  auto geodata = [&](const char* flag, const std::string& name) {
    if (!opt[flag].empty()) return read_file(opt[flag]);
    return "LarkspanNet stand-in " + name +
           ": carried so that the installation runs; it holds "
           "no data, and the stand-in kernel does not read it.\n";
  };
  const std::string geoip = geodata("--geoip", "geoip.metadb");
  const std::string geosite = geodata("--geosite", "geosite.dat");

  const fs::path dir = opt["--out-dir"];
  fs::create_directories(dir);
  write_file(dir / asset, archive);
  write_file(dir / "manifest.json", manifest);
  write_file(dir / "geoip.metadb", geoip);
  write_file(dir / "geosite.dat", geosite);

  std::string cc =
      "// Generated by larkspan-carry-pack; do not edit.\n"
      "#include \"runtime/carried_data.h\"\n\n"
      "namespace larkspan::runtime::carried_data {\n"
      "namespace {\n";
  const std::pair<const char*, const std::string*> items[] = {
      {"manifest_text", &manifest}, {"archive_name", &asset},
      {"archive_bytes", &archive},  {"os_word", &os},
      {"arch_word", &arch},         {"geoip_bytes", &geoip},
      {"geosite_bytes", &geosite},
  };
  for (const auto& [name, bytes] : items) {
    cc += std::string("const char k_") + name + "[] =\n" + literal(*bytes) + ";\n";
  }
  const std::string geoip_hex = sha256_hex(geoip);
  const std::string geosite_hex = sha256_hex(geosite);
  cc += "const char k_geoip_sha256[] = \"" + geoip_hex + "\";\n";
  cc += "const char k_geosite_sha256[] = \"" + geosite_hex + "\";\n";
  cc += "}  // namespace\n\n";
  for (const char* name : {"manifest_text", "archive_name", "archive_bytes", "os_word", "arch_word",
                           "geoip_bytes", "geosite_bytes", "geoip_sha256", "geosite_sha256"}) {
    cc += std::string("std::string_view ") + name + "() { return {k_" + name + ", sizeof(k_" +
          name + ") - 1}; }\n";
  }
  cc += "\n}  // namespace larkspan::runtime::carried_data\n";
  write_file(opt["--out-cc"], cc);
  return 0;
}
