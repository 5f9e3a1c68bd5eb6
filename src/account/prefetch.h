// The subscription cache and its background prefetch. As soon as a session exists (restored
// at start, or made by a login), one task fetches the subscription into subscribe-cache.yaml,
// so connecting need not wait for the panel. The slot's generation counter keeps a fetch of an
// old session from writing the cache of the next one: the task writes only while its
// generation is still the slot's, and it checks and writes under the slot's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app.h"
#include "app/state.h"
#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// Writes subscribe-cache.yaml (atomically): refuses a blank text ("订阅缓存是空的。") and one
/// above 8 MiB ("订阅缓存太大。"); creates the data directory first.
Status save_subscribe_cache(const std::filesystem::path& data_dir, std::string_view text);

/// The cached text, or none when the file is missing, empty, above 8 MiB, not UTF-8 or blank.
std::optional<std::string> read_subscribe_cache(const std::filesystem::path& data_dir);

/// The outcome of fetch_subscription.
struct SubscriptionFetch {
  enum class Kind { Text, Api, Download };
  Kind kind = Kind::Text;
  std::string text;   // Text
  ClientError error;  // Api: the subscription record's error; Download: the download's
};

/// The subscription of the session now: its record (with the built-in origin fail-over) and the
/// download, both through `proxy`.
SubscriptionFetch fetch_subscription(App& app, AppState& state, Session& session,
                                     std::optional<std::string> proxy);

/// Raises the prefetch generation: a running prefetch no longer writes the cache.
void invalidate_prefetch(AppState& state);

/// Starts a prefetch task for the current session unless a live run exists.
void start_prefetch(App& app, AppState& state);

/// The live run (the slot's run, of the slot's generation, not done), or none.
std::shared_ptr<PrefetchRun> current_prefetch(SharedPrefetch& slot);

/// The body of the prefetch task: fetches the subscription of `session` and writes the cache
/// when `generation` is still the slot's; then marks the run done and wakes its waiters.
void prefetch_task(const Settings& settings, Session session, std::shared_ptr<SharedPrefetch> slot,
                   std::shared_ptr<PrefetchRun> run, std::uint64_t generation,
                   std::filesystem::path data_dir);

}  // namespace larkspan
