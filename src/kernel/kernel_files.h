// The kernel's files in the data directory's kernel folder that the runtime writes or reads:
// the configuration the kernel runs with and the log it writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/result.h"

namespace larkspan {

/// `<data_dir>/kernel/config.yaml`.
std::filesystem::path kernel_config_path(const std::filesystem::path& data_dir);

/// `<data_dir>/kernel/mihomo.log`: the kernel's standard output and error, appended across runs.
std::filesystem::path kernel_log_path(const std::filesystem::path& data_dir);

/// Replaces config.yaml with the text, readable by the owner only (it holds the controller
/// secret and the nodes' credentials), creating the kernel folder when missing. Fails with
/// "无法创建内核目录。{}" or "无法写入内核配置。{}" and the system's text.
Status write_kernel_config(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace larkspan
