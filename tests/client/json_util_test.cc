#include "client/json_util.h"

#include <gtest/gtest.h>

#include <string>

#include "peak_allocation.h"

namespace larkspan {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonDocument, RepeatedKeysAreNamedByTheirPointer) {
  const auto doc = parse_json_document(
      R"({"a":1,"apis":[{"origin":"x"},{"origin":"y","origin":"z"}],"a":2,)"
      R"("probe":{"path":"/p","path":"/q"},"deep":[0,[1,{"k/~":1,"k/~":2}]],"apis2":[[],{"m":1}]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->repeated_keys, (std::set<std::string>{"a"}));
  EXPECT_EQ(doc->repeated_paths,
            (std::set<std::string>{"/a", "/apis/1/origin", "/probe/path", "/deep/1/1/k~1~0"}));
  EXPECT_EQ(doc->value["a"], 2);  // the reader keeps the last one; callers decide
}

TEST(ParseJsonDocument, RefusesWhatIsNotOneCleanDocument) {
  for (const char* text : {"", "{", "{} {}", "\xEF\xBB\xBF{}", "{\"a\":\"\xff\"}", "[1,]"}) {
    EXPECT_FALSE(parse_json_document(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_json_document(" \n{\"a\":[1,{}]}\t").has_value());
}

TEST(ParseJsonDocument, NestingIsCappedAndMemoryStaysLinear) {
  EXPECT_TRUE(parse_json_document(nested_arrays(256)).has_value());
  EXPECT_FALSE(parse_json_document(nested_arrays(257)).has_value());
  EXPECT_FALSE(parse_json_document("{\"a\":" + nested_arrays(300) + "}").has_value());
  // 40 KB and 80 KB of "[" once cost gigabytes; now a few bytes per input byte.
  for (std::size_t size : {40'000u, 80'000u}) {
    const std::string text(size, '[');
    bool refused = false;
    const std::size_t peak =
        testing_support::peak_allocation([&] { refused = !parse_json_document(text).has_value(); });
    EXPECT_TRUE(refused) << size;
    EXPECT_LT(peak, 64 * size) << size;
  }
}

}  // namespace
}  // namespace larkspan
