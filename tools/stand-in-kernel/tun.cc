// TUN: the adapter lines, and a real device with split default routes when a knob asks.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "stand_in.h"

extern char** environ;

namespace stand_in {

namespace {

// Runs the ip tool with the arguments (no shell); gives its failure as text.
std::optional<std::string> run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ); rc != 0) {
    return std::string("ip: ") + std::strerror(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
    return "ip " + line + " failed";
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Tun> Tun::open(const std::string& device, bool auto_route, std::string* error) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<Tun> tun(new Tun());
  tun->fd_ = fd;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *error = std::string("create tun device: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::vector<std::string>> steps = {
      {"addr", "add", "198.18.0.1/30", "dev", device},
      {"link", "set", device, "up"},
  };
  if (auto_route) {
    // Two halves of the address space win over any default route without replacing it.
    steps.push_back({"route", "add", "0.0.0.0/1", "dev", device});
    steps.push_back({"route", "add", "128.0.0.0/1", "dev", device});
  }
  for (auto& step : steps) {
    if (auto failure = run_ip(step)) {
      *error = *failure;
      return nullptr;
    }
  }
  return tun;
}

// Closing the descriptor removes the device, and its routes with it.
Tun::~Tun() {
  if (fd_ >= 0) ::close(fd_);
}

std::string tun_adapter_line(const TunConfig& t) {
  return "[TUN] Tun adapter listening at: " + t.device + "([198.18.0.1/30]), mtu: 9000, " +
         "auto route: " + (t.auto_route ? "true" : "false") +
         ", auto redir: false, ip stack: " + t.stack;
}

namespace {

// Opens TUN, unless it is open already or a switch-off came after the bring-up was asked for.
void bring_up(Kernel& kernel, std::uint64_t generation) {
  std::lock_guard lock(kernel.mu);
  if (kernel.tun_enabled || kernel.tun_generation != generation) return;
  const TunConfig& t = kernel.config.tun;
  if (kernel.knobs.tun_error) {
    log_error("Start TUN listening error: " + *kernel.knobs.tun_error);
    return;
  }
  if (kernel.knobs.create_tun) {
    std::string error;
    kernel.tun = Tun::open(t.device, t.auto_route, &error);
    if (!kernel.tun) {
      log_error("Start TUN listening error: configure tun interface: " + error);
      return;
    }
  }
  kernel.tun_enabled = true;
  log_info(tun_adapter_line(t));
}

}  // namespace

void start_tun(Kernel& kernel) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(kernel.mu);
    if (kernel.tun_enabled) return;
    generation = kernel.tun_generation;
  }
  // A bring-up that hangs says nothing and never finishes.
  if (kernel.knobs.tun_hang) return;
  if (auto ms = kernel.knobs.tun_delay_ms) {
    std::thread([&kernel, generation, ms = *ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      bring_up(kernel, generation);
    }).detach();
    return;
  }
  bring_up(kernel, generation);
}

void stop_tun(Kernel& kernel, std::string_view why) {
  std::lock_guard lock(kernel.mu);
  ++kernel.tun_generation;
  if (!kernel.tun_enabled) return;
  kernel.tun.reset();
  kernel.tun_enabled = false;
  log_info(std::string("[TUN] Tun adapter closed: ").append(why));
}

}  // namespace stand_in
