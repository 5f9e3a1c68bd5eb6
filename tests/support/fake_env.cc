#include "support/fake_env.h"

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

larkspan::Result<larkspan::SystemProxy> FakeEnv::read_system_proxy() {
  std::lock_guard lock(mu_);
  return system_proxy_;
}

void FakeEnv::set_system_proxy(larkspan::Result<larkspan::SystemProxy> proxy) {
  std::lock_guard lock(mu_);
  system_proxy_ = std::move(proxy);
}

std::vector<std::string> FakeEnv::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace testing_support
