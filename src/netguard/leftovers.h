// What a previous run may have left behind in the kernel folder: a changed system proxy with
// its backup, and a kernel started through the elevated watcher with its pid file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "client/result.h"
// stop_service_kernel, the start-up's stop of a kernel left to the elevated watcher.
#include "netguard/service_kernel.h"

namespace larkspan {

/// `<data_dir>/kernel`.
std::filesystem::path kernel_dir(const std::filesystem::path& data_dir);

/// The pid in kernel/mihomo.pid: the whole file, trimmed, as an unsigned 32-bit decimal number
/// with at most one leading "+" and nothing else. None when the file is missing or unreadable,
/// does not parse, or holds 0.
std::optional<std::uint32_t> read_kernel_pid(const std::filesystem::path& data_dir);

/// Deletes kernel/mihomo.pid, then kernel/tun.stop; every error (a missing file too) is ignored.
void clear_kernel_markers(const std::filesystem::path& data_dir);

/// Puts back a system proxy that a previous run changed and did not restore, as saved in
/// kernel/proxy-backup.json, and deletes the file (proxy_backup.h). No backup file, or one that
/// cannot be read: nothing to do. A file that does not parse or belongs to another system is
/// renamed aside and reported; values that cannot be written leave the file for the next try.
Status restore_system_proxy(const std::filesystem::path& data_dir);

}  // namespace larkspan
