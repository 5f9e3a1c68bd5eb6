#include "client/text.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\u3000\u00a0\u2028x\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff a \xff", "\xff a \xff"},  // invalid bytes are text
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, SplitWordsAndCodePoints) {
  EXPECT_EQ(split_words(" a\u3000b\t c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_words(" \u2003 ").empty());
  EXPECT_EQ(count_code_points("香港ab"), 4u);
  EXPECT_TRUE(is_valid_utf8("香港"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(first_code_points("香港ab", 3), "香港a");
}

TEST(UrlEncode, KeepsUnreservedOnly) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(url_encode("ä+="), "%C3%A4%2B%3D");
}

}  // namespace
}  // namespace larkspan
