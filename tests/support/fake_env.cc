#include "support/fake_env.h"

#include <cstdio>

namespace testing_support {

FakeEnv::FakeEnv(std::filesystem::path config_home) : home_(std::move(config_home)) {
  platform::set_env(this);
}

FakeEnv::~FakeEnv() { platform::set_env(nullptr); }

larkspan::Result<std::filesystem::path> FakeEnv::config_home() { return home_; }

larkspan::Status FakeEnv::replace_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (!fail_replace.empty()) return larkspan::error(fail_replace);
  return platform::system_env().replace_file(from, to);
}

larkspan::Status FakeEnv::flush_dir(const std::filesystem::path& dir) {
  if (!fail_flush_dir.empty()) return larkspan::error(fail_flush_dir);
  return platform::system_env().flush_dir(dir);
}

larkspan::Status FakeEnv::open_uri(const std::string& uri) {
  if (!fail_open.empty()) return larkspan::error(fail_open);
  std::lock_guard lock(mu_);
  opened_.push_back(uri);
  return {};
}

larkspan::Result<platform::ProxyValues> FakeEnv::read_proxy_values() {
  std::lock_guard lock(mu_);
  if (!fail_proxy_open.empty()) return larkspan::error(fail_proxy_open);
  return proxy_values_;
}

std::optional<platform::ProxyFault> FakeEnv::write_proxy_values(
    const platform::ProxyChange& change) {
  std::lock_guard lock(mu_);
  if (!fail_proxy_open.empty()) return platform::ProxyFault{true, fail_proxy_open};
  auto write = [&](auto apply) -> bool {
    if (proxy_writes_ == fail_proxy_write_at) return false;
    apply();
    ++proxy_writes_;
    return true;
  };
  const platform::ProxyFault fault{false, fail_proxy_write};
  if (change.enable && !write([&] {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", *change.enable);
        proxy_values_.enable = text;
      })) {
    return fault;
  }
  if (change.server && !write([&] { proxy_values_.server = *change.server; })) return fault;
  if (change.bypass && !write([&] { proxy_values_.bypass = *change.bypass; })) return fault;
  return std::nullopt;
}

void FakeEnv::set_proxy_values(platform::ProxyValues values) {
  std::lock_guard lock(mu_);
  proxy_values_ = std::move(values);
}

platform::ProxyValues FakeEnv::proxy_values() {
  std::lock_guard lock(mu_);
  return proxy_values_;
}

int FakeEnv::proxy_writes() {
  std::lock_guard lock(mu_);
  return proxy_writes_;
}

std::vector<std::string> FakeEnv::route_list_command() {
  if (!route_command.empty()) return route_command;
  return platform::system_env().route_list_command();
}

larkspan::Result<platform::TcpSocketListing> FakeEnv::list_tcp_sockets() {
  if (tcp_listing) return *tcp_listing;
  return platform::system_env().list_tcp_sockets();
}

bool FakeEnv::loopback_port_free(std::uint16_t port) {
  ++bind_tests;
  if (loopback_free) return *loopback_free;
  return platform::system_env().loopback_port_free(port);
}

std::vector<std::string> FakeEnv::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

bool FakeEnv::is_admin() { return admin ? *admin : platform::system_env().is_admin(); }

larkspan::Result<platform::ProgramOutput> FakeEnv::run_as_admin(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
    std::size_t max_output) {
  if (elevation_tool.empty()) return larkspan::error("no elevation tool in tests");
  std::vector<std::string> full = {elevation_tool.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  return platform::system_env().run_program_with_errors(full, timeout, max_output);
}

}  // namespace testing_support
