// A platform fake: files go to the real disk, but the configuration folder, link opening and
// chosen failures are the test's.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace testing_support {

class FakeEnv : public platform::ForwardingEnv {
 public:
  /// Installs itself as the process-wide Env until destroyed.
  explicit FakeEnv(std::filesystem::path config_home);
  ~FakeEnv() override;

  larkspan::Result<std::filesystem::path> config_home() override;
  larkspan::Status replace_file(const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
  larkspan::Status flush_dir(const std::filesystem::path& dir) override;
  larkspan::Status open_uri(const std::string& uri) override;
  larkspan::Result<platform::ProxyValues> read_proxy_values() override;
  std::optional<platform::ProxyFault> write_proxy_values(
      const platform::ProxyChange& change) override;
  std::vector<std::string> route_list_command() override;
  larkspan::Result<platform::TcpSocketListing> list_tcp_sockets() override;
  bool loopback_port_free(std::uint16_t port) override;

  /// The system proxy lives in the fake: three stored values, none of them set at first (a
  /// proxy that is off). Writes render the enable value as the system reads it ("0x1").
  void set_proxy_values(platform::ProxyValues values);
  platform::ProxyValues proxy_values();
  /// How many values (enable, server, bypass each count one) were written so far.
  int proxy_writes();

  /// Proxy failures to simulate: the setting cannot be opened (reads and writes fail with this
  /// text), or the value write with this 0-based number fails with fail_proxy_write.
  std::string fail_proxy_open;
  std::string fail_proxy_write;
  int fail_proxy_write_at = -1;

  /// When set, the route command, the TCP listing and the loopback bind test give these
  /// instead of the system's.
  std::vector<std::string> route_command;
  std::optional<larkspan::Result<platform::TcpSocketListing>> tcp_listing;
  std::optional<bool> loopback_free;
  /// How often the loopback bind test was asked.
  int bind_tests = 0;

  /// Links handed to open_uri, in order.
  std::vector<std::string> opened();

  /// Failures to simulate: a non-empty text makes the operation fail with it.
  std::string fail_replace;
  std::string fail_flush_dir;
  std::string fail_open;

  // Processes: the system's, unless the test chooses otherwise.
  SystemKind system_kind() override { return kind; }
  bool is_admin() override;
  larkspan::Result<platform::ProgramOutput> run_as_admin(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds timeout,
                                                         std::size_t max_output) override;

  /// The system the program believes it runs on.
  SystemKind kind = SystemKind::Posix;
  /// What is_admin answers; none asks the system.
  std::optional<bool> admin;
  /// The stand-in for the elevation tool: run_as_admin runs it with the command as its
  /// arguments. Without one, run_as_admin fails, so no test ever reaches the real tool.
  std::filesystem::path elevation_tool;

 private:
  std::filesystem::path home_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  platform::ProxyValues proxy_values_;
  int proxy_writes_ = 0;
};

}  // namespace testing_support
