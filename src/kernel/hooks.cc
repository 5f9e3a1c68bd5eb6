#include "kernel/hooks.h"

#include "kernel/carried_install.h"
#include "kernel/disconnect.h"
#include "netguard/kernel_process.h"
#include "netguard/launch.h"
#include "netguard/leftovers.h"
#include "netguard/net_snapshot.h"
#include "netguard/ports.h"
#include "netguard/routes.h"
#include "netguard/service_kernel.h"
#include "netguard/tun_log.h"

namespace larkspan {
namespace {

// One reading of the system proxy and the routes, judged later against the run's snapshot.
std::optional<NetworkCheck> read_network_now() {
  auto proxy = read_system_proxy();
  if (!proxy) return std::nullopt;
  auto routes = read_default_routes();
  if (!routes) return std::nullopt;
  return NetworkCheck([proxy = *proxy, routes = *routes](const NetSnapshot& snapshot) {
    auto drift = check_network_drift(snapshot, proxy, routes);
    return drift ? std::optional<std::string>(drift->message) : std::nullopt;
  });
}

}  // namespace

KernelHooks default_kernel_hooks(AppState& state) {
  KernelHooks h;
  h.pid_alive = [](std::uint32_t pid) { return pid_alive(pid); };
  h.port_listening = [](std::uint16_t port) { return port_listening(port); };
  h.read_network = read_network_now;
  h.find_tun_start_error = [](std::string_view log) { return find_tun_start_error(log); };
  h.tun_adapter_ready = [](std::string_view log) { return tun_adapter_ready(log); };
  h.last_log_line = [](std::string_view log) { return last_log_line(log); };
  h.elevation_failure_message = [](const std::filesystem::path& data_dir, std::string_view log) {
    return elevation_failure_message(data_dir, log);
  };
  h.own_kernel_alive = [](const std::filesystem::path& data_dir, std::uint32_t pid) {
    return pid_alive(pid) && is_own_kernel_process(data_dir, pid);
  };
  h.kill_process_tree = [](std::uint32_t pid) { taskkill_tree(pid); };
  h.restore_system_proxy = [](const std::filesystem::path& data_dir) {
    return restore_system_proxy(data_dir);
  };
  h.stop_service_kernel = [](const std::filesystem::path& data_dir) {
    stop_service_kernel(data_dir);
  };
  h.elevated_taskkill = [](const std::filesystem::path& data_dir, std::uint32_t pid) {
    return elevated_taskkill(data_dir, pid);
  };
  h.preflight_check = [](const std::filesystem::path& data_dir, std::string_view mode) {
    return preflight_check(data_dir, mode);
  };
  h.install_kernel = install_carried_kernel;
  h.ensure_geodata = install_carried_geodata;
  h.launch_kernel = [](const std::filesystem::path& executable,
                       const std::filesystem::path& config, const std::filesystem::path& data_dir,
                       bool tun) { return launch_kernel(executable, config, data_dir, tun); };
  h.apply_system_proxy = [](const std::filesystem::path& data_dir, std::uint16_t port) {
    return apply_system_proxy(data_dir, port);
  };
  h.take_net_snapshot = [](std::string_view mode) { return take_net_snapshot(mode); };
  // The disconnect runs with the hooks above (a copy: it never calls itself).
  h.disconnect = [&state, ops = h] { return run_disconnect(state, ops); };
  return h;
}

}  // namespace larkspan
