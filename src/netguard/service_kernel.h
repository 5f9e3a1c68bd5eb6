// Ending a kernel that runs elevated, which the program cannot kill itself: the stop marker
// that asks the elevated watcher to do it, and taskkill run with administrator rights.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "client/result.h"
#include "netguard/kernel_process.h"

namespace larkspan {

/// Stops a kernel left by the elevated watcher, as recorded in kernel/mihomo.pid. Without a
/// pid the markers are cleared. Otherwise it writes tun.stop, ends the recorded process tree
/// when it is a kernel of this folder, and waits (2.5 s, every 50 ms) until the pid file names
/// no live kernel. The pid file and the marker are left for the caller. Every failure is
/// ignored.
void stop_service_kernel(const std::filesystem::path& data_dir,
                         const Pacing& pacing = {std::chrono::milliseconds(2500),
                                                 std::chrono::milliseconds(50)});

/// Ends the process tree of `pid` with administrator rights (the user sees the elevation
/// prompt), then waits (800 ms, every 50 ms) for it to die. Succeeds at once, without a prompt,
/// for 0, the program itself, a dead process, and a process that is not a kernel of this data
/// folder (no other program's process is ever ended). Errors: "无法关闭 TUN。{}",
/// "没有获得管理员权限，TUN 未能关闭。", "TUN 未能关闭。{}" and "TUN 未能关闭。内核进程还在。".
Status elevated_taskkill(const std::filesystem::path& data_dir, std::uint32_t pid,
                         const Pacing& pacing = {std::chrono::milliseconds(800),
                                                 std::chrono::milliseconds(50)});

}  // namespace larkspan
