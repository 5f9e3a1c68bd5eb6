#include "kernel/connect.h"

#include <chrono>
#include <mutex>

#include "account/client_proxy.h"
#include "account/prefetch.h"
#include "account/session_store.h"
#include "app/conn_log.h"
#include "client/api_base.h"
#include "client/errors.h"
#include "client/kernel_config.h"
#include "client/text.h"
#include "kernel/status.h"
#include "netguard/system_proxy.h"

namespace larkspan {
namespace {

std::uint64_t prefetch_generation(AppState& state) {
  std::lock_guard lock(state.prefetch->mu);
  return state.prefetch->slot.generation;
}

// Writes the cache only while no logout or new login raised the generation since the connect
// began: the text belongs to the account it was fetched for. Checked and written under the
// prefetch lock, as the prefetch itself writes.
void save_cache_of_generation(AppState& state, std::uint64_t generation, std::string_view text) {
  std::lock_guard lock(state.prefetch->mu);
  if (state.prefetch->slot.generation == generation) {
    (void)save_subscribe_cache(state.data_dir, text);
  }
}

// The cache, after waiting for a prefetch that is still fetching it.
std::optional<std::string> cached_or_prefetched(AppState& state) {
  if (auto text = read_subscribe_cache(state.data_dir)) return text;
  while (true) {
    if (auto text = read_subscribe_cache(state.data_dir)) return text;
    std::shared_ptr<PrefetchRun> run = current_prefetch(*state.prefetch);
    if (!run) break;
    // Registered before the last look, so a wake-up given from now on is not missed; the
    // 40 ms pass catches one given before.
    const std::uint64_t seen = run->notify.epoch();
    if (read_subscribe_cache(state.data_dir) || run->done.load()) break;
    (void)run->notify.wait_since_for(seen, std::chrono::milliseconds(40));
  }
  return read_subscribe_cache(state.data_dir);
}

// The steps up to the start; none when the start may go ahead with `request`.
std::optional<KernelStatus> prepare(App& app, AppState& state, StartRequest& request,
                                    Session& session_out) {
  const std::filesystem::path& dir = state.data_dir;
  std::optional<Session> session = state.session_copy();
  if (!session) return conn_fail_reply(dir, "尚未登录。");
  auto base = normalize_api_base(session->api_base);
  if (!base) {
    return conn_fail_reply(
        dir, client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message);
  }
  session->api_base = *base;

  std::optional<std::string> subscription = cached_or_prefetched(state);
  if (!subscription) {
    SubscriptionFetch fetched = fetch_subscription(app, state, *session, pick_client_proxy());
    if (fetched.kind == SubscriptionFetch::Kind::Download) {
      return conn_fail_reply(
          dir, "订阅配置拉取失败。" +
                   client_error_message(fetched.error, app.settings().DEFAULT_API_BASE).message);
    }
    if (fetched.kind == SubscriptionFetch::Kind::Api) {
      const ErrorMessage m = client_error_message(fetched.error, app.settings().DEFAULT_API_BASE);
      if (m.relogin) {
        std::lock_guard lock(state.session.mu);
        (void)clear_session_files(dir);
        state.session.value.reset();
      }
      KernelStatus failed = conn_fail_reply(dir, "节点配置读取失败。" + m.message);
      failed.relogin = m.relogin;
      return failed;
    }
    subscription = std::move(fetched.text);
  }
  request.subscription = std::move(*subscription);
  session_out = std::move(*session);
  return std::nullopt;
}

// After a start: the used text cached, and a fresh copy fetched through the new kernel (the
// panel may be reachable only through the proxy).
void refresh_cache(App& app, AppState& state, Session& session, std::uint64_t generation,
                   const std::string& used) {
  save_cache_of_generation(state, generation, used);
  SubscriptionFetch fresh =
      fetch_subscription(app, state, session, format_proxy_url("127.0.0.1", MIXED_PORT));
  if (fresh.kind == SubscriptionFetch::Kind::Text) {
    save_cache_of_generation(state, generation, fresh.text);
  } else {
    append_conn_event(state.data_dir, "error",
                      "订阅刷新失败。内核保持连接。" +
                          client_error_message(fresh.error, app.settings().DEFAULT_API_BASE)
                              .message);
  }
}

}  // namespace

KernelStatus connect_kernel(App& app, AppState& state, std::string_view mode,
                            std::string_view node_name, const KernelHooks& hooks,
                            const StartTiming& timing) {
  StartRequest request;
  request.epoch = current_epoch(state);
  request.mode = trim_copy(mode);
  if (std::string node = trim_copy(node_name); !node.empty()) request.node = std::move(node);
  const std::uint64_t generation = prefetch_generation(state);
  Session session;
  // The call is answered with a status on every path; a fault before the start changed
  // nothing on the machine.
  try {
    if (auto failed = prepare(app, state, request, session)) return *failed;
  } catch (...) {
    return conn_fail_reply(state.data_dir, "内核启动没有完成。");
  }
  KernelStatus status = start_kernel(app, state, request, hooks, timing);
  if (status.ok && status.phase == "on") {
    try {
      refresh_cache(app, state, session, generation, request.subscription);
    } catch (...) {
      // The kernel stays connected; only the cache is not renewed.
    }
  }
  return status;
}

}  // namespace larkspan
