#include "kernel/delay_test.h"

#include <limits>
#include <mutex>

#include "client/json_util.h"
#include "client/text.h"
#include "kernel/status.h"

namespace larkspan {
namespace {

// A delay reply is one small object; anything larger is not the kernel's answer.
constexpr std::size_t kMaxDelayReply = 64 * 1024;

constexpr std::string_view kNotConnected = "请先连接后再测延迟。";

DelayReply failure(std::string message) {
  return DelayReply{false, std::nullopt, std::move(message)};
}

}  // namespace

std::string write_delay_reply(const DelayReply& reply) {
  Json j;
  j["ok"] = reply.ok;
  j["delayMs"] = reply.delay_ms ? Json(*reply.delay_ms) : Json(nullptr);
  j["message"] = reply.message;
  return dump_compact(j);
}

DelayReply parse_delay_reply(std::uint16_t status, std::string_view body) {
  if (status == 200) {
    auto doc = parse_controller_json(body);
    if (doc && doc->is_object()) {
      auto delay = doc->find("delay");
      if (delay != doc->end() &&
          is_json_unsigned_at_most(*delay, std::numeric_limits<std::uint64_t>::max())) {
        const auto ms = delay->get<std::uint64_t>();
        if (ms > 0) return DelayReply{true, ms, std::to_string(ms) + " ms"};
      }
    }
    return failure("测试失败。");
  }
  if (status == 408 || status == 504) return failure("超时。");
  auto doc = parse_controller_json(body);
  if (doc && doc->is_object()) {
    auto message = doc->find("message");
    if (message != doc->end() && message->is_string() &&
        !is_blank(message->get_ref<const std::string&>())) {
      return failure(trim_copy(message->get_ref<const std::string&>()));
    }
  }
  return failure("测试失败（HTTP " + std::to_string(status) + "）。");
}

DelayReply test_proxy_delay(AppState& state, std::string_view name, const std::string& test_url,
                            const KernelHooks& hooks, std::chrono::milliseconds limit) {
  const std::string node = trim_copy(name);
  if (node.empty()) return failure("没有要测的节点。");
  if (!kernel_alive_locked(state, hooks)) return failure(std::string(kNotConnected));
  ControllerTarget target;
  {
    std::lock_guard lock(state.kernel.mu);
    const auto& run = state.kernel.value.run;
    if (!run) return failure(std::string(kNotConnected));
    target = {run->controller, run->secret};
  }
  auto res = controller_request(controller_client_without_connect_limit(limit, kMaxDelayReply),
                                target, "GET", delay_path(node, test_url));
  if (!res) {
    const http::Error& e = res.error();
    if (e.kind == http::Error::Kind::Build) return failure(e.text());
    // The status arrived but its body did not: judged by the status alone.
    if (e.status != 0) return parse_delay_reply(e.status, "");
    return failure("内核没有响应。请先连接后再测延迟。");
  }
  return parse_delay_reply(res->status, res->body);
}

}  // namespace larkspan
