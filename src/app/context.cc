#include "app/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/data_dir.h"

namespace larkspan {

AppIdentity app_identity() {
  AppIdentity id;
  id.product_name = "LarkspanNet";
  id.version_text = "0.2.1";
  id.version = {0, 2, 1};
  id.identifier = kAppIdentifier;
  id.description = "LarkspanNet shell";
  id.package_name = "larkspan-client";
  return id;
}

AppContext build_context(std::unique_ptr<AssetProvider> assets) {
  AppContext ctx;
  ctx.identity = app_identity();
  MainWindowConfig main;
  main.title = ctx.identity.product_name;
  ctx.windows.push_back(main);
  if (assets) ctx.window_icon_png = assets->get(kWindowIconAsset);
  ctx.assets = std::move(assets);
  return ctx;
}

AppContext make_context(std::unique_ptr<AssetProvider> assets) {
  return build_context(std::move(assets));
}

std::optional<RgbaImage> icon_rgba_from_bgra(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> color,
                                             std::optional<std::span<const std::uint8_t>> mask) {
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (color.size() < bytes) return std::nullopt;
  RgbaImage img{width, height, std::vector<std::uint8_t>(color.begin(), color.begin() + bytes)};
  bool any_alpha = false;
  for (std::size_t i = 0; i < bytes; i += 4) {
    std::swap(img.pixels[i], img.pixels[i + 2]);
    any_alpha = any_alpha || img.pixels[i + 3] != 0;
  }
  if (any_alpha) return img;
  if (!mask || mask->size() < bytes) return std::nullopt;
  for (std::size_t i = 0; i < bytes; i += 4) img.pixels[i + 3] = (*mask)[i] == 0 ? 255 : 0;
  return img;
}

namespace {

struct ContextJob {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspan: cannot build the application context: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fputs("larkspan: cannot build the application context\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

AppContext make_context_on_thread(std::function<AppContext()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, run_context_job, &job) != 0) {
    std::fputs("larkspan: cannot start the context thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace larkspan
