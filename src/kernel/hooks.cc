#include "kernel/hooks.h"

#include "client/http.h"
#include "kernel/disconnect.h"

namespace larkspan {

// The modules behind these hooks are not part of this build yet; each stand-in below is the
// plainest answer that never claims more than it knows.
KernelHooks default_kernel_hooks(AppState& state) {
  KernelHooks h;
  h.disconnect = [&state] {
    run_disconnect(state);
    return status_off();
  };
  h.pid_alive = [](std::uint32_t) { return false; };
  h.port_listening = [](std::uint16_t port) {
    return http::probe_tcp("127.0.0.1", port, std::chrono::milliseconds(50));
  };
  h.read_network = []() -> std::optional<NetworkCheck> { return std::nullopt; };
  h.find_tun_start_error = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  h.tun_adapter_ready = [](std::string_view log) {
    return log.find("[TUN] Tun adapter listening at:") != std::string_view::npos;
  };
  h.last_log_line = [](std::string_view) { return std::string(); };
  h.elevation_failure_message = [last = h.last_log_line](const std::filesystem::path&,
                                                         std::string_view log) {
    return "内核启动失败。" + last(log);
  };
  return h;
}

}  // namespace larkspan
