#include "netguard/kernel_process.h"

#include <memory>
#include <utility>
#include <vector>

#include "app/files.h"
#include "client/text.h"
#include "netguard/leftovers.h"
#include "netguard/win_command_line.h"
#include "platform/env.h"

namespace larkspan {

namespace {

using platform::env;
using SystemKind = platform::Env::SystemKind;

// The platform's process as the kernel slot holds it.
class KernelChild final : public ChildProcess {
 public:
  explicit KernelChild(std::unique_ptr<platform::Env::Process> p) : p_(std::move(p)) {}
  std::uint32_t pid() const override { return p_->pid(); }
  bool exited() override { return p_->exited(); }
  void kill() override { p_->kill(); }
  void wait() override { p_->wait(); }

 private:
  std::unique_ptr<platform::Env::Process> p_;
};

}  // namespace

bool wait_while(const Pacing& pacing, const std::function<bool()>& busy) {
  const auto start = pacing.now();
  while (busy()) {
    if (pacing.now() - start >= pacing.limit) return false;
    pacing.sleep(pacing.interval);
  }
  return true;
}

std::string path_text(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

Result<KernelHandle> spawn_kernel_process(const std::filesystem::path& executable,
                                          const std::filesystem::path& config,
                                          const std::filesystem::path& kernel_dir) {
  auto child = env().spawn_logged(
      {path_text(executable), "-d", path_text(kernel_dir), "-f", path_text(config)}, kernel_dir,
      kernel_dir / "mihomo.log");
  if (!child) {
    const auto& failure = child.error();
    return error((failure.log ? "无法写内核日志。" : "无法启动内核。") + failure.text);
  }
  KernelHandle handle;
  handle.kind = KernelHandle::Kind::Child;
  handle.child = std::make_shared<KernelChild>(std::move(*child));
  return handle;
}

void write_kernel_pid(const std::filesystem::path& data_dir, std::uint32_t pid) {
  // Replaced, not rewritten in place: a pid file left by the elevated watcher belongs to the
  // administrator and cannot be opened for writing.
  (void)write_file_atomic(kernel_dir(data_dir) / "mihomo.pid", std::to_string(pid));
}

void taskkill_tree(std::uint32_t pid) {
  if (pid == 0 || pid == env().own_pid()) return;
  if (env().system_kind() == SystemKind::Windows) {
    (void)env().run_program(taskkill_argv(pid), kToolLimit, kToolOutput);
    return;
  }
  env().kill_process_tree(pid);
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  if (env().system_kind() == SystemKind::Windows) {
    auto listed = env().run_program(tasklist_argv(pid), kToolLimit, kToolOutput);
    return listed && tasklist_shows_pid(listed->out, pid);
  }
  return env().process_alive(pid);
}

bool is_own_kernel_process(const std::filesystem::path& data_dir, std::uint32_t pid) {
  if (pid == 0 || pid == env().own_pid()) return false;
  const auto bin = kernel_dir(data_dir) / "bin";
  return env().process_runs(pid, bin / "mihomo") || env().process_runs(pid, bin / "mihomo.exe");
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t nl = text.find('\n', begin);
    std::string_view line = text.substr(begin, nl == std::string_view::npos ? nl : nl - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    begin = nl + 1;
  }
}

std::string last_log_line(std::string_view log) {
  const std::vector<std::string_view> lines = text_lines(log);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string lower = ascii_lower(trim(*it));
    if (lower.empty() || lower.find("password") != std::string::npos ||
        lower.find("uuid") != std::string::npos || lower.find("secret") != std::string::npos) {
      continue;
    }
    return " " + first_code_points(*it, 180);
  }
  return "";
}

}  // namespace larkspan
