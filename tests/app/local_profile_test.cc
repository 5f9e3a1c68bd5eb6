#include "app/local_profile.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace larkspan {
namespace {

using testing_support::AppFixture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LocalProfile, SaveChecksInOrder) {
  const std::string avatar_max = "data:image/" + std::string(kAvatarMaxBytes - 11, 'a');
  struct Case {
    std::string nickname;
    std::string avatar;
    const char* error;  // nullptr: saved
  } cases[] = {
      {repeat("字", 32), "", nullptr},
      {"  " + repeat("字", 32) + "\u3000", "", nullptr},
      {repeat("字", 33), "", "昵称最多 32 个字。"},
      {"n", avatar_max, nullptr},
      {"n", avatar_max + "a", "头像文件太大。"},
      {"n", "data:image/", nullptr},
      {"n", "DATA:IMAGE/png", "头像格式无效。"},
      {"n", "data:image", "头像格式无效。"},
      {repeat("字", 33), avatar_max + "a", "昵称最多 32 个字。"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto st = save_local_profile(dir.path(), "a@b", c.nickname, c.avatar);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(dir / "local-profile.json"));
    }
  }
}

TEST(LocalProfile, RoundTripThroughTheCommands) {
  AppFixture f;
  EXPECT_EQ(f.call("load_local_profile").value, R"({"email":"","nickname":"","avatarDataUrl":""})");
  auto a = f.call("save_local_profile", {{"email", " u@example.com "},
                                         {"nickname", " 小明 "},
                                         {"avatarDataUrl", "data:image/png;base64,AA"}});
  ASSERT_TRUE(a.resolved) << a.value;
  EXPECT_EQ(read_text(f.data_dir() / "local-profile.json"),
            "{\n  \"v\": 1,\n  \"email\": \"u@example.com\",\n  \"nickname\": \"小明\",\n"
            "  \"avatar_data_url\": \"data:image/png;base64,AA\"\n}");
  EXPECT_EQ(
      f.call("load_local_profile").value,
      R"({"email":"u@example.com","nickname":"小明","avatarDataUrl":"data:image/png;base64,AA"})");
}

TEST(LocalProfile, UnusableFilesLoadEmpty) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* email;
  } cases[] = {
      {R"({"v":2,"email":"a"})", ""},
      {R"({"v":1,"nickname":"n"})", ""},
      {R"({"v":1,"email":"a","nickname":5})", ""},
      {R"({"v":1,"email":"a"})", "a"},
      {"garbage", ""},
      {R"({"v":1,"email":"a","email":"b"})", ""},
      {R"({"v":1,"v":1,"email":"a"})", ""},
      {R"({"v":1,"email":"a","nickname":"n","nickname":"m"})", ""},
      {R"({"v":1,"email":"a","other":1,"other":2})", "a"},  // keys it does not know are ignored
  };
  for (const auto& c : cases) {
    write_text(dir / "local-profile.json", c.text);
    EXPECT_EQ(load_local_profile(dir.path()).email, c.email) << c.text;
  }
}

}  // namespace
}  // namespace larkspan
