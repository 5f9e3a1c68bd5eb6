#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <cstring>

#include "shell/asset_hash.h"

namespace larkspan::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  const auto count = static_cast<std::uint32_t>(data_.entries.size());
  if (count == 0) return nullptr;
  const EmbeddedAsset& entry = data_.entries[asset_slot(path, data_.displacements.data(), count)];
  return path == entry.path ? &entry : nullptr;
}

std::string_view AssetTable::stored(const EmbeddedAsset& entry) const {
  return {reinterpret_cast<const char*>(data_.blob) + entry.offset, entry.size};
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(stored(*entry));
}

void AssetTable::for_each(
    const std::function<void(std::string_view path, std::string_view stored)>& visit) const {
  for (const EmbeddedAsset& entry : data_.entries) visit(entry.path, stored(entry));
}

std::vector<std::string> AssetTable::script_hashes() const {
  return {data_.script_hashes.begin(), data_.script_hashes.end()};
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr) return std::nullopt;
  std::string out;
  size_t avail_in = stored.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(dec, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
    while (BrotliDecoderHasMoreOutput(dec)) {
      chunk = BrotliDecoderTakeOutput(dec, &size);
      out.append(reinterpret_cast<const char*>(chunk), size);
    }
  }
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(dec);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr struct {
    std::string_view ext;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},
  };
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view path) {
  const std::string request(path);
  for (const std::string& candidate :
       {request, request + ".html", request + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.get(candidate)) {
      return ServedAsset{candidate, std::move(*bytes), content_type_for(candidate)};
    }
  }
  return std::nullopt;
}

}  // namespace larkspan::shell
