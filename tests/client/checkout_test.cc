// The checkout answer in every shape the panels give it, and which links may be opened.
#include "client/checkout.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(FindPaymentLink, Table) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<CheckoutTarget> want;
  };
  const Case cases[] = {
      {"poll without a link", R"({"type":-1,"data":null})", CheckoutTarget{-1, ""}},
      {"payload trimmed", R"({"type":0,"data":"  weixin://wxpay/abc  "})",
       CheckoutTarget{0, "weixin://wxpay/abc"}},
      {"type text, payUrl", R"({"type":"1","data":{"payUrl":"https://pay.example/c"}})",
       CheckoutTarget{1, "https://pay.example/c"}},
      {"empty url, pay_url", R"({"type":1,"data":{"url":" ","pay_url":"https://p.example/x"}})",
       CheckoutTarget{1, "https://p.example/x"}},
      {"checkout_type when type is unreadable", R"({"type":"alipay","checkout_type":0,"data":"x"})",
       CheckoutTarget{0, "x"}},
      {"type 0.5 rounds to 1", R"({"type":0.5,"data":"https://a.example"})",
       CheckoutTarget{1, "https://a.example"}},
      {"type -0.6 rounds to -1", R"({"type":-0.6})", CheckoutTarget{-1, ""}},
      {"type 2 is read as it is", R"({"type":2,"data":"x"})", CheckoutTarget{2, "x"}},
      {"bare address in data", R"({"status":"success","data":"  https://cashier.example/p  "})",
       CheckoutTarget{1, "https://cashier.example/p"}},
      {"JSON text in data", R"({"data":"{\"type\":0,\"data\":\"PAYLOAD-1\"}"})",
       CheckoutTarget{0, "PAYLOAD-1"}},
      {"JSON text in a JSON text",
       R"({"data":"{\"data\":\"{\\\"type\\\":-1,\\\"data\\\":true}\"}"})", CheckoutTarget{-1, ""}},
      {"unparsable text that is an address", R"({"data":"http://x.example/{"})",
       CheckoutTarget{1, "http://x.example/{"}},
      {"inner data object", R"({"data":{"data":{"checkout_type":1,"link":"http://l.example"}}})",
       CheckoutTarget{1, "http://l.example"}},
      {"data in the type object", R"({"data":{"type":1,"data":5}})", CheckoutTarget{1, "5"}},
      {"data true gives an empty link", R"({"type":1,"data":true,"x":"https://y"})",
       CheckoutTarget{1, ""}},
      {"link field beside the type when data is an array",
       R"({"type":1,"data":[],"url":" https://u.example "})",
       CheckoutTarget{1, "https://u.example"}},
      {"no type anywhere", R"({"data":{"url":"https://u.example"}})", std::nullopt},
      {"text that is neither", R"({"data":"PAYLOAD"})", std::nullopt},
      {"no data", R"({"status":"success"})", std::nullopt},
      {"array body", R"([{"type":1}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = find_payment_link(json::parse(c.body));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->type, c.want->type);
      EXPECT_EQ(got->link, c.want->link);
    }
  }
}

// A checkout answer whose type sits `levels` JSON documents deep, each held as text in the
// "data" of the one around it.
json wrapped_answer(int levels) {
  json doc = {{"type", 0}, {"data", "PAYLOAD"}};
  for (int i = 0; i < levels; ++i) doc = {{"data", doc.dump()}};
  return doc;
}

TEST(FindPaymentLink, DocumentsInTextAreReadFourLevelsDeep) {
  EXPECT_EQ(find_payment_link(wrapped_answer(4)), (CheckoutTarget{0, "PAYLOAD"}));
  EXPECT_EQ(find_payment_link(wrapped_answer(5)), std::nullopt);
}

TEST(FindHttpUrl, DepthFirstInKeyOrder) {
  EXPECT_EQ(
      find_http_url(json::parse(R"({"z":"https://z","a":[1,{"b":" HTTP://b "}],"c":"http://c"})")),
      "HTTP://b");
  EXPECT_EQ(find_http_url(json::parse(R"(["ftp://x", "https:/y", null])")), std::nullopt);
  EXPECT_EQ(find_http_url(json("https://only")), "https://only");
  // Deeply nested panel JSON is searched without recursion.
  std::string deep(200000, '[');
  deep += "\"https://deep.example\"";
  deep += std::string(200000, ']');
  EXPECT_EQ(find_http_url(json::parse(deep)), "https://deep.example");
}

TEST(IsHttpUrl, IgnoresAsciiCase) {
  EXPECT_TRUE(is_http_url(" https://a "));
  EXPECT_TRUE(is_http_url("HTTPS://A"));
  EXPECT_TRUE(is_http_url("Http://a"));
  EXPECT_FALSE(is_http_url("ftp://a"));
  EXPECT_FALSE(is_http_url("https:/a"));
  EXPECT_FALSE(is_http_url(""));
}

TEST(CheckoutKind, Table) {
  EXPECT_EQ(checkout_kind(-1), "poll");
  EXPECT_EQ(checkout_kind(0), "qr");
  EXPECT_EQ(checkout_kind(1), "browser");
  EXPECT_EQ(checkout_kind(2), std::nullopt);
  EXPECT_EQ(checkout_kind(-2), std::nullopt);
  EXPECT_EQ(checkout_kind(4294967295), std::nullopt);
}

TEST(IsOpenableWebLink, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cashier.example/pay?id=1", true},
      {"http://127.0.0.1:8080/c", true},
      {"http://", true},
      {"HTTPS://cashier.example", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://a.example/ b", false},
      {"https://a.example/\tb", false},
      {"https://a.example/\nb", false},
      {"https://a.example/\x7f", false},
      {"https://a.example/\u3000b", false},
      {"https://a.example/\u00a0b", false},
      {"https://例子.example/支付", true},
  };
  for (auto [link, want] : cases) EXPECT_EQ(is_openable_web_link(link), want) << link;
}

}  // namespace
}  // namespace larkspan
