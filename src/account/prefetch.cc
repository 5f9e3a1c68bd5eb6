#include "account/prefetch.h"

#include <mutex>

#include "account/client_proxy.h"
#include "account/failover.h"
#include "app/files.h"
#include "client/api_base.h"
#include "client/subscription.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr std::size_t kCacheCap = 8 * 1024 * 1024;
constexpr const char* kCacheFile = "subscribe-cache.yaml";

bool is_live(const SharedPrefetch& p) {
  return p.slot.run && p.slot.run->generation == p.slot.generation && !p.slot.run->done.load();
}

}  // namespace

Status save_subscribe_cache(const std::filesystem::path& data_dir, std::string_view text) {
  if (is_blank(text)) return error("订阅缓存是空的。");
  if (text.size() > kCacheCap) return error("订阅缓存太大。");
  if (Status st = create_dirs(data_dir); !st) return st;
  // Every node's server and password: the user's alone, like the session.
  return write_file_atomic(data_dir / kCacheFile, text, platform::FileAccess::OwnerOnly);
}

std::optional<std::string> read_subscribe_cache(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(data_dir / kCacheFile, ec);
  if (ec || size == 0 || size > kCacheCap) return std::nullopt;
  auto text = read_file(data_dir / kCacheFile);
  if (!text || text->empty() || text->size() > kCacheCap || !is_valid_utf8(*text) ||
      is_blank(*text)) {
    return std::nullopt;
  }
  return std::move(*text);
}

SubscriptionFetch fetch_subscription(App& app, AppState& state, Session& session,
                                     std::optional<std::string> proxy) {
  auto info = fetch_subscribe_info_with_fallback(app, state, session, session.api_base, proxy);
  if (!info) return {SubscriptionFetch::Kind::Api, {}, info.error()};
  auto text = download_subscription(app.settings(), info->subscribe_url, proxy);
  if (!text) return {SubscriptionFetch::Kind::Download, {}, text.error()};
  return {SubscriptionFetch::Kind::Text, std::move(*text), {}};
}

void invalidate_prefetch(AppState& state) {
  std::lock_guard lock(state.prefetch->mu);
  state.prefetch->slot.generation += 1;
}

std::shared_ptr<PrefetchRun> current_prefetch(SharedPrefetch& slot) {
  std::lock_guard lock(slot.mu);
  return is_live(slot) ? slot.slot.run : nullptr;
}

void start_prefetch(App& app, AppState& state) {
  bool has_session;
  {
    std::lock_guard lock(state.session.mu);
    has_session = state.session.value.has_value();
  }
  if (current_prefetch(*state.prefetch) || !has_session) return;
  auto session = state.session_copy();
  if (!session) return;
  std::shared_ptr<PrefetchRun> run;
  std::uint64_t generation;
  {
    std::lock_guard lock(state.prefetch->mu);
    if (is_live(*state.prefetch)) return;
    generation = state.prefetch->slot.generation;
    run = std::make_shared<PrefetchRun>(generation);
    state.prefetch->slot.run = run;
  }
  app.runtime().spawn([settings = app.settings(), session = std::move(*session),
                       slot = state.prefetch, run, generation, dir = state.data_dir]() mutable {
    prefetch_task(settings, std::move(session), std::move(slot), std::move(run), generation,
                  std::move(dir));
  });
}

void prefetch_task(const Settings& settings, Session session, std::shared_ptr<SharedPrefetch> slot,
                   std::shared_ptr<PrefetchRun> run, std::uint64_t generation,
                   std::filesystem::path data_dir) {
  // The run ends for its waiters on every way out, a fault included: the connect command
  // waits for a live run without a limit of its own. The slot's lock is released by then.
  struct Finish {
    PrefetchRun& run;
    ~Finish() {
      run.done.store(true);
      run.notify.notify_waiters();
    }
  } finish{*run};
  std::optional<std::string> text;
  // Any failure ends the run silently: the connect command then downloads by itself.
  if (auto base = normalize_api_base(session.api_base)) {
    const std::optional<std::string> proxy = pick_client_proxy();
    auto info = fetch_subscribe_info(settings, *base, {session.auth_data, session.token}, proxy);
    if (info) {
      auto downloaded = download_subscription(settings, info->subscribe_url, proxy);
      if (downloaded) text = std::move(*downloaded);
    }
  }
  {
    std::lock_guard lock(slot->mu);
    if (text && slot->slot.generation == generation) (void)save_subscribe_cache(data_dir, *text);
  }
}

}  // namespace larkspan
