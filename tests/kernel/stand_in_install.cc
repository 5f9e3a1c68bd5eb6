#include "stand_in_install.h"

#include <gtest/gtest.h>

#include "runtime/install.h"

namespace kernel_testing {

std::optional<std::filesystem::path> install_stand_in(const std::filesystem::path& kernel_dir) {
  // Rewriting the executable right after a kernel of it was killed can meet ETXTBSY while the
  // system still releases the old process; a folder keeps its first copy.
  const auto installed = kernel_dir / "bin" / "mihomo";
  if (std::filesystem::exists(installed)) return installed;
  auto exe = larkspan::runtime::install_kernel(kernel_dir, larkspan::runtime::carried_kernel());
  if (!exe.ok()) {
    ADD_FAILURE() << larkspan::runtime::install_error_message(exe.error());
    return std::nullopt;
  }
  return *exe;
}

}  // namespace kernel_testing
