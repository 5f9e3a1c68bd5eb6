#include "kernel/kernel_files.h"

#include "app/files.h"
#include "netguard/leftovers.h"

namespace larkspan {

std::filesystem::path kernel_config_path(const std::filesystem::path& data_dir) {
  return kernel_dir(data_dir) / "config.yaml";
}

std::filesystem::path kernel_log_path(const std::filesystem::path& data_dir) {
  return kernel_dir(data_dir) / "mihomo.log";
}

Status write_kernel_config(const std::filesystem::path& data_dir, std::string_view text) {
  if (Status st = create_dirs(kernel_dir(data_dir)); !st) {
    return error("无法创建内核目录。" + st.error());
  }
  // Atomic: a kernel starting or a mode switch rolling back never reads half a file.
  if (Status st =
          write_file_atomic(kernel_config_path(data_dir), text, platform::FileAccess::OwnerOnly);
      !st) {
    return error("无法写入内核配置。" + st.error());
  }
  return {};
}

}  // namespace larkspan
