#include "kernel/carried_install.h"

#include "runtime/install.h"

namespace larkspan {

Result<std::filesystem::path> install_carried_kernel(const std::filesystem::path& kernel_dir) {
  auto exe = runtime::install_kernel(kernel_dir, runtime::carried_kernel());
  if (!exe.ok()) return error(runtime::install_error_message(exe.error()));
  return *exe;
}

Status install_carried_geodata(const std::filesystem::path& kernel_dir) {
  return runtime::ensure_geodata(kernel_dir, runtime::geodata_table());
}

}  // namespace larkspan
