// What start-up finds of a previous run in the kernel folder.
#include "netguard/leftovers.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace larkspan {
namespace {

using testing_support::TempDir;
using testing_support::write_text;

TEST(KernelPid, ReadsOnlyAPlainNonZeroUnsigned32BitNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"1234", 1234u},
      {"  1234\r\n", 1234u},
      {"+77", 77u},
      {"4294967295", 4294967295u},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"12 34", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "kernel" / "mihomo.pid", c.text);
    EXPECT_EQ(read_kernel_pid(dir.path()), c.pid) << '"' << c.text << '"';
  }
  TempDir none;
  EXPECT_EQ(read_kernel_pid(none.path()), std::nullopt);
}

TEST(RestoreSystemProxy, NoBackupIsNothingToDo) {
  TempDir dir;
  EXPECT_TRUE(restore_system_proxy(dir.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "kernel"));
}

}  // namespace
}  // namespace larkspan
