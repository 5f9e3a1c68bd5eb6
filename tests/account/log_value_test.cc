#include "account/log_value.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspan {
namespace {

TEST(LogValue, EscapesWhatCouldForgeOrSteerALine) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"hk-1 香港", "hk-1 香港"},
      {"a\nfake line", "a\\x0Afake line"},
      {"a\r\n\t\x1b[2Jb", "a\\x0D\\x0A\\x09\\x1B[2Jb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"a\\x0Ab", "a\\\\x0Ab"},           // a written escape cannot pass for a real one
      {"\xC2\x85next", "\\u{0085}next"},  // C1 next line
      {"\xC2\x9B"
       "2J",
       "\\u{009B}2J"},  // C1 control sequence introducer
      {"a\xE2\x80\xA8"
       "b",
       "a\\u{2028}b"},  // line separator
      {"\xE2\x80\xAE"
       "cba",
       "\\u{202E}cba"},                     // right-to-left override
      {"bad \xFF\xC3", "bad \\xFF\\xC3"},   // not UTF-8, and a sequence cut short
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate is no character
  };
  for (const Case& c : cases) EXPECT_EQ(log_value(c.text), c.shown) << c.text;
}

TEST(LogValue, CutsLongValuesAtACharacterBoundary) {
  EXPECT_EQ(log_value(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(log_value(std::string(1000000, 'a')), std::string(200, 'a') + "…(+999800 bytes)");
  // 66 characters of three bytes fill 198 bytes; the 67th would pass the limit.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "线";
  EXPECT_EQ(log_value(wide), wide.substr(0, 198) + "…(+12 bytes)");
  // The limit counts the text's own bytes; its escapes may be longer.
  EXPECT_EQ(log_value("\n\n\n", 2), "\\x0A\\x0A…(+1 bytes)");
}

}  // namespace
}  // namespace larkspan
