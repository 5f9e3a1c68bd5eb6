// What the kernel's log says about its TUN adapter while a start waits for readiness: whether
// the adapter failed to start, and whether it came up. Pure text checks on the log written
// since the launch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

/// The user's message when the log's last "Start TUN listening error:" line is not followed by
/// a "[TUN] Tun adapter listening at:" line: "TUN 没有起来。" with a hint when the reason names
/// missing rights, the kernel's reason, and "内核已停止，网络未改动。". None otherwise.
std::optional<std::string> find_tun_start_error(std::string_view log);

/// True when the log shows the adapter listening and no TUN start error that still counts.
bool tun_adapter_ready(std::string_view log);

}  // namespace larkspan
