// session.json and api-base.json: their exact layouts and the rules that decide whether a
// stored file is used.
#include <gtest/gtest.h>

#include "account/prefs.h"
#include "account/session_store.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

constexpr const char* kDefault = "https://main.invalid/api/v1";

TEST(SessionFile, Layout) {
  Session s;
  s.api_base = "https://p.example/api/v1";
  s.auth_data = "Bearer x";
  s.token = "t";
  s.email = "u@e";
  s.plan = "专业版";
  EXPECT_EQ(serialize_session_file(s),
            "{\n  \"v\": 1,\n  \"api_base\": \"https://p.example/api/v1\",\n"
            "  \"auth_data\": \"Bearer x\",\n  \"token\": \"t\",\n  \"is_admin\": false,\n"
            "  \"email\": \"u@e\",\n  \"plan\": \"专业版\",\n  \"traffic\": \"\",\n"
            "  \"expires\": \"\",\n  \"reset_day\": \"\"\n}");
  auto back = parse_session_file(serialize_session_file(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(SessionFile, Usability) {
  const std::string base =
      R"("api_base":"https://p.example","auth_data":"Bearer x","token":"t","email":"e")";
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"{\"v\":1," + base + ",\"is_admin\":false}", true},
      {"  {\"v\":1," + base + ",\"is_admin\":true,\"future\":[1]}\n", true},
      {"{\"v\":2," + base + ",\"is_admin\":false}", false},
      {"{\"v\":1.0," + base + ",\"is_admin\":false}", false},
      {"{\"v\":1," + base + "}", false},  // no is_admin
      {R"({"v":1,"api_base":"https://p.example","auth_data":"","token":"t","email":"e","is_admin":false})",
       false},
      {R"({"v":1,"api_base":"https://p.example","auth_data":" ","token":"t","email":"e","is_admin":false})",
       true},
      {R"({"v":1,"api_base":"ftp://p","auth_data":"Bearer x","token":"t","email":"e","is_admin":false})",
       false},
      {"{\"v\":1," + base + ",\"is_admin\":false,\"plan\":3}", false},
      {"{\"v\":1," + base + ",\"is_admin\":false} x", false},
      {"\xEF\xBB\xBF{\"v\":1," + base + ",\"is_admin\":false}", false},
      {"{\"v\":1,\"v\":1," + base + ",\"is_admin\":false}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_session_file(c.text).has_value(), c.usable) << c.text;
  }
  auto s = parse_session_file("{\"v\":1," + base + ",\"is_admin\":false}");
  EXPECT_EQ(s->api_base, "https://p.example");  // kept as stored
  EXPECT_EQ(s->plan, "");
}

TEST(SessionFile, RestoreDeletesOnlyUnusableFiles) {
  TempDir dir;
  EXPECT_FALSE(restore_session(dir.path()).has_value());  // missing: nothing happens
  write_text(dir / "session.json", R"({"v":2})");
  EXPECT_FALSE(restore_session(dir.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  write_text(
      dir / "session.json",
      R"({"v":1,"api_base":"https://p.example/","auth_data":"Bearer x","token":"t","email":"e","is_admin":false})");
  auto s = restore_session(dir.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->api_base, "https://p.example/");
}

TEST(SessionFile, ClearTriesBothFiles) {
  TempDir dir;
  EXPECT_TRUE(clear_session_files(dir.path()).ok());
  write_text(dir / "session.json" / "blocker", "x");  // undeletable as a file
  write_text(dir / "subscribe-cache.yaml", "proxies: []");
  EXPECT_FALSE(clear_session_files(dir.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "subscribe-cache.yaml"));
}

TEST(PrefsFile, LoadFallsBackToTheDefault) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* loaded;
  } cases[] = {
      {nullptr, kDefault},
      {R"({"api_base":"https://s.example/api/v1"})", "https://s.example/api/v1"},
      {R"({"api_base":"https://s.example/"})", "https://s.example/"},
      {R"({"api_base":"https://s.example","other":1})", "https://s.example"},
      {R"({"api_base":42})", kDefault},
      {R"({"api_base":"https://a.example","api_base":"https://b.example"})", kDefault},
      {"\xEF\xBB\xBF{\"api_base\":\"https://s.example\"}", kDefault},
      {R"({"api_base":"https://s.example"} trailing)", kDefault},
      {R"({"api_base":"ftp://s.example"})", kDefault},
      {"{\"api_base\":\"https://s.example/\xff\"}", kDefault},
      {"[]", kDefault},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text != nullptr) write_text(dir / "api-base.json", c.text);
    EXPECT_EQ(load_api_base(dir.path(), kDefault), c.loaded) << (c.text ? c.text : "<none>");
  }
}

TEST(PrefsFile, SaveLayout) {
  TempDir dir;
  ASSERT_TRUE(save_api_base(dir / "new" / "dir", "https://s.example/api/v1").ok());
  EXPECT_EQ(read_text(dir / "new" / "dir" / "api-base.json"),
            "{\n  \"api_base\": \"https://s.example/api/v1\"\n}");
}

}  // namespace
}  // namespace larkspan
