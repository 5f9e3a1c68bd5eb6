#include "app/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using testing_support::FakeEnv;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

TEST(FormatUnixTime, Vectors) {
  struct Case {
    std::int64_t secs;
    const char* text;  // nullptr: none
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {59, "1970-01-01 00:00 UTC"},
      {951782400, "2000-02-29 00:00 UTC"},
      {1700000000, "2023-11-14 22:13 UTC"},
      {253402300799, "9999-12-31 23:59 UTC"},
      {253402300800, nullptr},
      {-1, nullptr},
      {1700000000000, nullptr},  // milliseconds land far past 9999
  };
  for (const auto& c : cases) {
    auto t = format_unix_time(c.secs);
    if (c.text == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.secs;
    } else {
      EXPECT_EQ(t.value_or("<none>"), c.text) << c.secs;
    }
  }
}

TEST(OkReply, Bytes) {
  EXPECT_EQ(serialize_ok_reply({true, "密码已重置。请用新密码登录。"}),
            "{\"ok\":true,\"message\":\"密码已重置。请用新密码登录。\"}");
  EXPECT_EQ(serialize_ok_reply({false, "a\n\"b\"\\"}),
            "{\"ok\":false,\"message\":\"a\\n\\\"b\\\"\\\\\"}");
}

TEST(WriteFileAtomic, ReplacesAndCreatesOwnerOnlyFiles) {
  TempDir dir;
  const auto target = dir / "session.json";
  write_text(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new", platform::FileAccess::OwnerOnly).ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A target that holds "old", written through a platform fake that fails where a test says.
class WriteFileAtomicFaults : public ::testing::Test {
 protected:
  void SetUp() override { write_text(target, "old"); }
  TempDir dir;
  FakeEnv env{dir.path()};
  const std::filesystem::path target = dir / "api-base.json";
};

TEST_F(WriteFileAtomicFaults, FailedRenameKeepsTheOldContent) {
  env.fail_replace = "rename refused";
  auto st = write_file_atomic(target, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "rename refused");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(dir / "api-base.json.tmp"), "new");
}

TEST_F(WriteFileAtomicFaults, AnUnflushedFolderAfterTheRenameIsStillAWrite) {
  env.fail_flush_dir = "flush refused";
  auto st = write_file_atomic(target, "new");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st.unflushed, "flush refused");
  EXPECT_EQ(read_text(target), "new");
  // Callers that keep a plain Status see a success too.
  const Status plain = write_file_atomic(target, "newer");
  EXPECT_TRUE(plain.ok());
  env.fail_flush_dir.clear();
  EXPECT_EQ(write_file_atomic(target, "last").unflushed, "");
}

TEST(WriteFileAtomic, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto st = write_file_atomic(dir / "nope" / "f.json", "x");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST(WriteFileAtomic, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir dir;
  const auto target = dir / "state.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(200000, c));
  std::vector<std::thread> writers;
  for (const auto& content : contents) {
    writers.emplace_back([&target, &content] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(write_file_atomic(target, content).ok());
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string seen = read_text(target);
    if (seen.empty()) continue;  // not written yet
    EXPECT_EQ(seen.size(), 200000u);
    EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
  }
  for (auto& t : writers) t.join();
  const std::string last = read_text(target);
  ASSERT_EQ(last.size(), 200000u);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(CreateDirs, MakesMissingFoldersOwnerOnlyAndLeavesOthersAlone) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const mode_t old_mask = ::umask(022);
  const Status made = create_dirs(dir / "config" / "net.larkspan.client");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(mode_of(dir / "config" / "net.larkspan.client"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  EXPECT_TRUE(create_dirs(dir / "config").ok());  // present: nothing to do

  write_text(dir / "file", "a file where a folder belongs");
  for (const char* blocked : {"file", "file/below"}) {
    const Status st = create_dirs(dir / blocked);
    ASSERT_FALSE(st.ok()) << blocked;
    EXPECT_FALSE(st.error().empty());
  }
}

TEST(RemoveIfExists, MissingIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(remove_if_exists(dir / "absent").ok());
  write_text(dir / "present", "x");
  EXPECT_TRUE(remove_if_exists(dir / "present").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "present"));
}

}  // namespace
}  // namespace larkspan
