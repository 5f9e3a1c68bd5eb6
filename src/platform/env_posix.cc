#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/env.h"

namespace platform {
namespace {

using larkspan::error;

class PosixEnv final : public Env {
 public:
  Result<std::filesystem::path> config_home() override {
    // An empty or relative XDG_CONFIG_HOME is invalid and must be ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return error("找不到用户目录（HOME 未设置）。");
    return std::filesystem::path(home) / ".config";
  }

  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access) override {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return error(error_text(errno));
    // A file left by an earlier attempt keeps its old mode through O_TRUNC; set it again.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail_and_close(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_and_close(fd);
      if (n == 0) {
        ::close(fd);
        return error(error_text(EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_and_close(fd);
    if (::close(fd) != 0) return error(error_text(errno));
    return {};
  }

  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return error(error_text(errno));
    return {};
  }

  Status flush_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error(error_text(errno));
    if (::fsync(fd) != 0) return fail_and_close(fd);
    ::close(fd);
    return {};
  }

  Status open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return error(text);
    }
    return {};
  }

  // The desktop's proxy setting is not read yet: the program behaves as with no system proxy.
  Result<larkspan::SystemProxy> read_system_proxy() override { return larkspan::SystemProxy{}; }

 private:
  static Status fail_and_close(int fd) {
    const int err = errno;
    ::close(fd);
    return error(error_text(err));
  }
};

std::atomic<Env*> g_override{nullptr};

}  // namespace

Env& system_env() {
  static PosixEnv env;
  return env;
}

Env& env() {
  Env* e = g_override.load();
  return e != nullptr ? *e : system_env();
}

void set_env(Env* e) { g_override.store(e); }

std::string error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace platform
