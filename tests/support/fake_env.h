// A platform fake: files go to the real disk, but the configuration folder, link opening and
// chosen failures are the test's.
#pragma once

#include <filesystem>
#include <mutex>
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
  larkspan::Result<larkspan::SystemProxy> read_system_proxy() override;

  /// What read_system_proxy gives from now on (an empty, disabled proxy at first).
  void set_system_proxy(larkspan::Result<larkspan::SystemProxy> proxy);

  /// Links handed to open_uri, in order.
  std::vector<std::string> opened();

  /// Failures to simulate: a non-empty text makes the operation fail with it.
  std::string fail_replace;
  std::string fail_flush_dir;
  std::string fail_open;

 private:
  std::filesystem::path home_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  larkspan::Result<larkspan::SystemProxy> system_proxy_ = larkspan::SystemProxy{};
};

}  // namespace testing_support
