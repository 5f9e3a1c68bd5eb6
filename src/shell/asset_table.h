// The page's files carried inside the program, each compressed with Brotli, and the rules by
// which the window's custom scheme serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/context.h"

namespace larkspan::shell {

/// One file: its path as the page requests it and where its compressed bytes lie in the blob.
struct EmbeddedAsset {
  const char* path;
  std::uint32_t offset;
  std::uint32_t size;
};

/// The table as the build step generates it: entries in slot order, one displacement per
/// bucket, the script hashes and the blob of compressed bytes.
struct AssetTableData {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::uint32_t> displacements;
  std::span<const char* const> script_hashes;
  const unsigned char* blob;
};

/// The table generated from the built page.
const AssetTableData& embedded_asset_data();

/// Exact-path lookup in constant time (one probe of the perfect hash, one comparison) and
/// decompression per request; nothing decompressed is kept.
class AssetTable : public AssetProvider {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(data) {}

  /// The entry with exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  /// The entry's compressed bytes.
  std::string_view stored(const EmbeddedAsset& entry) const;

  std::optional<std::string> get(std::string_view path) const override;
  void for_each(const std::function<void(std::string_view path, std::string_view stored)>& visit)
      const override;
  std::vector<std::string> script_hashes() const override;

 private:
  const AssetTableData& data_;
};

/// The Brotli stream decompressed, or none when it is not a complete valid stream.
std::optional<std::string> brotli_decompress(std::string_view stored);

/// The content type of a path by its extension (".html", ".js", ".css", ".svg", ".png");
/// "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path);

/// One response of the custom scheme.
struct ServedAsset {
  std::string path;  // the entry that answered
  std::string bytes;
  std::string_view content_type;
};

/// Looks the request path up as it is, then with ".html" appended, then with "/index.html"
/// appended, and finally serves "/index.html": the root and every path that names no file get
/// the start page. None only when the table has no start page.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view path);

}  // namespace larkspan::shell
