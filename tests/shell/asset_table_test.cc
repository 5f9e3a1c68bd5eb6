// The page as the program carries it: lookup, the start-page fallback, decompression and the
// content types the window is given.
#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspan::shell {
namespace {

const AssetTable& table() {
  static const AssetTable t(embedded_asset_data());
  return t;
}

TEST(AssetTable, RootAndStartPageAreTheSameHtmlPage) {
  auto root = serve_asset(table(), "/");
  auto index = serve_asset(table(), "/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(root->content_type, "text/html");
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_TRUE(index->bytes.starts_with("<!doctype html>")) << index->bytes;
  EXPECT_NE(index->bytes.find("<div id=\"app\"></div>"), std::string::npos);
}

TEST(AssetTable, StartPageNamesTheBundleAndStylesheetOfTheTable) {
  const std::string page = *table().get("/index.html");
  std::set<std::string> assets;
  table().for_each([&](std::string_view path, std::string_view) {
    if (path.starts_with("/assets/")) assets.insert(std::string(path));
  });
  ASSERT_EQ(assets.size(), 2u);
  for (const std::string& path : assets) {
    EXPECT_NE(page.find("\"" + path + "\""), std::string::npos) << path;
  }
}

TEST(AssetTable, PathsThatNameNoFileGetTheStartPage) {
  const std::string start = *table().get("/index.html");
  for (const char* path : {"", "/flags/xx.svg", "/nodes", "/assets/", "/index.htm", "/brand.png/",
                           "index.html", "/INDEX.HTML"}) {
    auto served = serve_asset(table(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, "/index.html") << path;
    EXPECT_EQ(served->bytes, start) << path;
  }
}

TEST(AssetTable, EveryEntryIsFoundByItsPathAndDecompresses) {
  std::set<std::string> paths;
  table().for_each([&](std::string_view path, std::string_view stored) {
    paths.insert(std::string(path));
    const EmbeddedAsset* entry = table().find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->path, path);
    auto bytes = brotli_decompress(stored);
    ASSERT_TRUE(bytes) << path;
    EXPECT_FALSE(bytes->empty()) << path;
    // Each request decompresses anew and gets the same bytes.
    EXPECT_EQ(table().get(path), bytes) << path;
    EXPECT_EQ(table().get(path), bytes) << path;
    if (path.ends_with(".png")) {
      EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n")) << path;
    }
    if (path.ends_with(".svg")) {
      EXPECT_NE(bytes->find("<svg"), std::string::npos) << path;
    }
    // A path that only begins like an entry is not that entry.
    EXPECT_EQ(table().find(std::string(path) + "x"), nullptr) << path;
  });

  std::set<std::string> expected = {"/index.html", "/brand.png", "/avatar-default.png",
                                    "/flags/other.svg"};
  for (const char* code :
       {"ae", "ar", "at", "au", "bd", "bh", "bn", "br", "ca", "ch", "cl", "cn", "co", "cz",
        "de", "dk", "eg", "es", "fi", "fr", "gb", "gr", "hk", "hu", "id", "ie", "il", "in",
        "it", "jp", "kh", "kr", "kw", "kz", "la", "lk", "mm", "mn", "mo", "mx", "my", "ng",
        "nl", "no", "np", "nz", "om", "pa", "pe", "ph", "pk", "pl", "pt", "qa", "ro", "ru",
        "sa", "se", "sg", "th", "tr", "tw", "ua", "us", "vn", "za"}) {
    expected.insert(std::string("/flags/") + code + ".svg");
  }
  EXPECT_EQ(expected.size(), 70u);
  for (const std::string& path : expected) EXPECT_TRUE(paths.contains(path)) << path;
  EXPECT_EQ(paths.size(), 72u);  // the two files under /assets/ besides
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-X.js", "text/javascript"},
      {"/assets/index-X.css", "text/css"},   {"/flags/cn.svg", "image/svg+xml"},
      {"/brand.png", "image/png"},           {"/data.json", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;

  table().for_each([&](std::string_view path, std::string_view) {
    auto served = serve_asset(table(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_NE(served->content_type, "application/octet-stream") << path;
  });
}

TEST(AssetTable, OneScriptHashForTheBundle) {
  auto hashes = table().script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_TRUE(hashes[0].starts_with("'sha256-")) << hashes[0];
  EXPECT_TRUE(hashes[0].ends_with("='")) << hashes[0];
  EXPECT_EQ(hashes[0].size(), 8u + 44u + 1u) << hashes[0];
}

TEST(BrotliDecompress, RefusesBrokenStreams) {
  std::string stored;
  table().for_each([&](std::string_view path, std::string_view bytes) {
    if (path == "/index.html") stored = std::string(bytes);
  });
  ASSERT_GT(stored.size(), 4u);
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)));
  EXPECT_FALSE(brotli_decompress(stored + "trailing"));
  EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff not brotli"));
}

}  // namespace
}  // namespace larkspan::shell
