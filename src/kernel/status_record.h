// KernelStatus: the one reply of connect_kernel, kernel_status and disconnect_kernel, its
// forms and its JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace larkspan {

/// What the page's power button and status display show. Fields in the order of the JSON keys.
struct KernelStatus {
  /// True for the plain "off" and for "on"; false for "failed" and for an "off" that reports a
  /// problem (another program changed the network).
  bool ok = true;
  /// The page must ask for a new login (only the connect command sets it).
  bool relogin = false;
  /// "off", "on" or "failed".
  std::string phase = "off";
  std::string message;
  std::uint64_t upload_bps = 0;
  std::uint64_t download_bps = 0;
  /// Bytes through the kernel since it started, as the kernel counts them.
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  /// Unix milliseconds of the successful connect; 0 when there is none.
  std::uint64_t connected_at_ms = 0;
  /// Open connections by where they leave; absent (null) when the traffic read failed.
  std::optional<std::uint64_t> proxy_connections;
  std::optional<std::uint64_t> direct_connections;
  /// The kernel's memory in bytes as its controller reports it; absent when the read failed.
  std::optional<std::uint64_t> memory_bytes;
  /// The label of the kernel's DNS mode; may be empty.
  std::string dns_mode;
};

/// The compact JSON object with the thirteen keys in declaration order; absent counts as null.
std::string write_kernel_status(const KernelStatus& status);

/// Phase "off", ok, everything else empty, zero or absent. Logs nothing.
KernelStatus status_off();

/// Phase "failed" with the message kept as given (not trimmed); the message also goes to the
/// connection log as an "error" entry (trimmed there; a blank one is not logged).
KernelStatus status_failed(const std::filesystem::path& data_dir, std::string message);

/// The connect command's failure reply: the same form and log entry as status_failed.
KernelStatus conn_fail_reply(const std::filesystem::path& data_dir, std::string message);

}  // namespace larkspan
