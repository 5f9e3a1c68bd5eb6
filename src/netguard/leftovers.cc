#include "netguard/leftovers.h"

#include <charconv>
#include <string>

#include "app/files.h"
#include "client/text.h"

namespace larkspan {

std::filesystem::path kernel_dir(const std::filesystem::path& data_dir) {
  return data_dir / "kernel";
}

std::optional<std::uint32_t> read_kernel_pid(const std::filesystem::path& data_dir) {
  auto text = read_file(kernel_dir(data_dir) / "mihomo.pid");
  if (!text) return std::nullopt;
  std::string_view digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
  return pid;
}

void clear_kernel_markers(const std::filesystem::path& data_dir) {
  (void)remove_if_exists(kernel_dir(data_dir) / "mihomo.pid");
  (void)remove_if_exists(kernel_dir(data_dir) / "tun.stop");
}

}  // namespace larkspan
