#include "account/prefs.h"

#include "app/files.h"
#include "client/api_base.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr const char* kFileName = "api-base.json";

}  // namespace

std::string load_api_base(const std::filesystem::path& data_dir,
                          std::string_view default_api_base) {
  auto text = read_file(data_dir / kFileName);
  if (!text || !is_valid_utf8(*text)) return std::string(default_api_base);
  auto doc = parse_json_document(*text);
  if (!doc || !doc->value.is_object() || doc->repeated_keys.contains("api_base")) {
    return std::string(default_api_base);
  }
  auto it = doc->value.find("api_base");
  if (it == doc->value.end() || !it->is_string()) return std::string(default_api_base);
  std::string base = it->get<std::string>();
  if (!normalize_api_base(base)) return std::string(default_api_base);
  return base;
}

std::string serialize_prefs_file(std::string_view base) {
  Json j;
  j["api_base"] = base;
  return dump_pretty(j);
}

Status save_api_base(const std::filesystem::path& data_dir, std::string_view base) {
  if (Status st = create_dirs(data_dir); !st) return st;
  return write_file_atomic(data_dir / kFileName, serialize_prefs_file(base),
                           platform::FileAccess::OwnerOnly);
}

}  // namespace larkspan
