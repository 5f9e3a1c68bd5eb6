#include "client/api_base.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(ApiBase, Normalize) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: InvalidApiBase
  } cases[] = {
      {"https://panel.example", "https://panel.example/api/v1"},
      {"  https://panel.example/api/v1///  ", "https://panel.example/api/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v1"},
      {"https://panel.example/api/v1", "https://panel.example/api/v1"},
      {"   ", nullptr},
      {"///", nullptr},
      {"", nullptr},
      {"HTTPS://panel.example", nullptr},
      {"https://panel.example/?x=1", nullptr},
      {"https://user@panel.example", nullptr},
      {"https://pa nel.example", nullptr},
      {"https://panel.example/#f", nullptr},
      {"https://panel.example/api", nullptr},
      {"https://panel.example/other/api/v1", nullptr},
      {"https:///api/v1", nullptr},
      {"ftp://panel.example", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_api_base(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, ClientError::Kind::InvalidApiBase);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ApiBase, Origin) {
  EXPECT_EQ(*api_origin("https://panel.example/api/v1"), "https://panel.example");
  EXPECT_EQ(*api_origin("http://h:81/api/v1"), "http://h:81");
  EXPECT_FALSE(api_origin("https://panel.example/api/v1/").ok());
  EXPECT_FALSE(api_origin("https:///api/v1").ok());
  EXPECT_FALSE(api_origin("https://a/b/api/v1").ok());
}

TEST(ApiBase, NextSkipsTheCurrentOriginAndBadEntries) {
  const std::vector<std::string> origins = {"https://alt.example", "https://main.example/",
                                            "not a url"};
  EXPECT_EQ(next_api_base(origins, "https://main.example"),
            (std::vector<std::string>{"https://alt.example/api/v1"}));
  EXPECT_EQ(next_api_base(origins, "https://other.example").size(), 2u);
}

}  // namespace
}  // namespace larkspan
