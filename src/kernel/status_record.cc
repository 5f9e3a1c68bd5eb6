#include "kernel/status_record.h"

#include "app/conn_log.h"
#include "client/json_util.h"

namespace larkspan {
namespace {

Json optional_count(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string write_kernel_status(const KernelStatus& s) {
  Json j;
  j["ok"] = s.ok;
  j["relogin"] = s.relogin;
  j["phase"] = s.phase;
  j["message"] = s.message;
  j["uploadBps"] = s.upload_bps;
  j["downloadBps"] = s.download_bps;
  j["uploadTotal"] = s.upload_total;
  j["downloadTotal"] = s.download_total;
  j["connectedAtMs"] = s.connected_at_ms;
  j["proxyConnections"] = optional_count(s.proxy_connections);
  j["directConnections"] = optional_count(s.direct_connections);
  j["memoryBytes"] = optional_count(s.memory_bytes);
  j["dnsMode"] = s.dns_mode;
  return dump_compact(j);
}

KernelStatus status_off() { return KernelStatus{}; }

KernelStatus status_failed(const std::filesystem::path& data_dir, std::string message) {
  KernelStatus s;
  s.ok = false;
  s.phase = "failed";
  s.message = std::move(message);
  append_conn_event(data_dir, "error", s.message);
  return s;
}

KernelStatus conn_fail_reply(const std::filesystem::path& data_dir, std::string message) {
  return status_failed(data_dir, std::move(message));
}

}  // namespace larkspan
