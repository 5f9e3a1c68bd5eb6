#include "netguard/tun_log.h"

#include <vector>

#include "client/text.h"
#include "netguard/kernel_process.h"

namespace larkspan {

namespace {

constexpr std::string_view kErrorMarker = "Start TUN listening error:";
constexpr std::string_view kAdapterMarker = "[TUN] Tun adapter listening at:";

// The reason after the marker: trimmed, without the quotes around it, trimmed again.
std::string error_reason(std::string_view rest) {
  rest = trim(rest);
  while (rest.starts_with('"')) rest.remove_prefix(1);
  while (rest.ends_with('"')) rest.remove_suffix(1);
  rest = trim(rest);
  return rest.empty() ? "内核没有说明原因。" : std::string(rest);
}

bool names_missing_rights(const std::string& reason) {
  const std::string lower = ascii_lower(reason);
  return lower.find("access is denied") != std::string::npos ||
         lower.find("operation not permitted") != std::string::npos ||
         lower.find("permission denied") != std::string::npos ||
         reason.find("拒绝") != std::string::npos;
}

}  // namespace

std::optional<std::string> find_tun_start_error(std::string_view log) {
  std::optional<std::size_t> last_adapter;
  std::optional<std::size_t> last_error;
  std::string reason;
  const std::vector<std::string_view> lines = text_lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kAdapterMarker) != std::string_view::npos) last_adapter = i;
    if (const auto at = lines[i].find(kErrorMarker); at != std::string_view::npos) {
      last_error = i;
      reason = error_reason(lines[i].substr(at + kErrorMarker.size()));
    }
  }
  if (!last_error) return std::nullopt;
  // The adapter came up after the reported error.
  if (last_adapter && *last_adapter > *last_error) return std::nullopt;
  const char* hint = names_missing_rights(reason) ? "需要管理员权限。" : "";
  return "TUN 没有起来。" + std::string(hint) + reason + "内核已停止，网络未改动。";
}

bool tun_adapter_ready(std::string_view log) {
  return !find_tun_start_error(log) && log.find(kAdapterMarker) != std::string_view::npos;
}

}  // namespace larkspan
