// The application context: identity, the window, the icon conversion and the thread it is
// built on.
#include "app/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <stdexcept>

namespace larkspan {
namespace {

class MapAssets : public AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void for_each(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [path, bytes] : files_) visit(path, bytes);
  }
  std::vector<std::string> script_hashes() const override { return {}; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

TEST(AppContext, IdentityWindowAndIcon) {
  AppContext ctx = make_context(std::make_unique<MapAssets>(
      std::map<std::string, std::string, std::less<>>{{"/brand.png", "PNG bytes"}}));
  EXPECT_EQ(ctx.identity.product_name, "LarkspanNet");
  EXPECT_EQ(ctx.identity.version_text, "0.2.1");
  EXPECT_EQ(ctx.identity.version.major, 0);
  EXPECT_EQ(ctx.identity.version.minor, 2);
  EXPECT_EQ(ctx.identity.version.patch, 1);
  EXPECT_EQ(ctx.identity.identifier, "net.larkspan.client");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const MainWindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.title, "LarkspanNet");
  EXPECT_EQ(w.width, 414);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.centered && w.resizable && w.closable);
  EXPECT_EQ(ctx.window_icon_png, "PNG bytes");
  ASSERT_NE(ctx.assets, nullptr);

  AppContext without =
      make_context(std::make_unique<MapAssets>(std::map<std::string, std::string, std::less<>>{}));
  EXPECT_FALSE(without.window_icon_png.has_value());
}

using Bytes = std::vector<std::uint8_t>;

TEST(IconConversion, SwapsBlueAndRedAndKeepsAlpha) {
  // Two pixels, blue-green-red-alpha; one has alpha, so the mask is not read.
  const Bytes color = {1, 2, 3, 0, 10, 20, 30, 200};
  auto img = icon_rgba_from_bgra(2, 1, color, std::nullopt);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  EXPECT_EQ(img->pixels, (Bytes{3, 2, 1, 0, 30, 20, 10, 200}));
}

TEST(IconConversion, AllAlphaZeroTakesTransparencyFromTheMask) {
  // 2 x 2; the mask's first byte decides: 0 is opaque, anything else is clear.
  const Bytes color = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  const Bytes mask = {0, 9, 9, 9, 255, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  auto img = icon_rgba_from_bgra(2, 2, color, std::span<const std::uint8_t>(mask));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 255}));
}

TEST(IconConversion, ShortOrMissingBuffersGiveNoIcon) {
  const Bytes color = {1, 2, 3, 0, 4, 5, 6, 0};
  const Bytes short_mask = {0, 0, 0, 0};
  EXPECT_FALSE(icon_rgba_from_bgra(2, 1, Bytes{1, 2, 3, 4}, std::nullopt));  // short colour
  EXPECT_FALSE(icon_rgba_from_bgra(2, 1, color, std::nullopt));              // mask needed, missing
  EXPECT_FALSE(icon_rgba_from_bgra(2, 1, color, std::span<const std::uint8_t>(short_mask)));
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  AppContext ctx = make_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return build_context(nullptr);
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_EQ(ctx.identity.product_name, "LarkspanNet");
}

TEST(ContextThreadDeathTest, AFailureEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(make_context_on_thread([]() -> AppContext { throw std::runtime_error("no icon"); }),
              testing::ExitedWithCode(101), "no icon");
}

}  // namespace
}  // namespace larkspan
