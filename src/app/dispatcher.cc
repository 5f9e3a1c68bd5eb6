#include "app/dispatcher.h"

#include <atomic>
#include <exception>

#include "account/commands.h"
#include "app/commands.h"
#include "board/commands.h"
#include "client/json_util.h"
#include "kernel/commands.h"
#include "shop/commands.h"

namespace larkspan {
namespace {

constexpr ArgType T = ArgType::Text;
constexpr ArgType I = ArgType::Integer;
constexpr ArgType O = ArgType::OptText;
constexpr ArgType L = ArgType::IntList;
constexpr bool kAtOnce = true;
constexpr bool kTask = false;

const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::Text:
      return "文本";
    case ArgType::Integer:
      return "64 位整数";
    case ArgType::OptText:
      return "文本或 null";
    case ArgType::IntList:
      return "整数列表";
  }
  return "";
}

// Answers exactly once: a body that answered and then threw cannot answer twice.
class OnceReply {
 public:
  explicit OnceReply(std::shared_ptr<Reply> r) : reply_(std::move(r)) {}
  void resolve(std::string json) {
    if (!answered_.exchange(true)) reply_->resolve(std::move(json));
  }
  void reject(std::string text) {
    if (!answered_.exchange(true)) reply_->reject(std::move(text));
  }

 private:
  std::shared_ptr<Reply> reply_;
  std::atomic<bool> answered_{false};
};

void run_call(App& app, const CommandDef& def, const nlohmann::json& raw_args, OnceReply& reply) {
  // Only a command that uses the state has to wait for the set-up hook to register it.
  AppState* state = app.state();
  if (def.body.needs_state() && state == nullptr) return reply.reject(state_missing_text());
  auto args = decode_args(def.name, def.args, raw_args);
  if (!args) return reply.reject(args.error());
  try {
    auto result = def.body(app, state, *args);
    if (result) {
      reply.resolve(std::move(*result));
    } else {
      reply.reject(result.error());
    }
  } catch (const std::exception& e) {
    reply.reject(std::string("内部错误：") + e.what());
  } catch (...) {
    reply.reject("内部错误。");
  }
}

}  // namespace

const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = {
      {"login", kTask, {{"email", T}, {"password", T}, {"apiBase", T}}, cmd_login},
      {"register",
       kTask,
       {{"email", T},
        {"password", T},
        {"confirmPassword", T},
        {"emailCode", T},
        {"inviteCode", T},
        {"apiBase", T}},
       cmd_register},
      {"forget",
       kTask,
       {{"email", T}, {"password", T}, {"confirmPassword", T}, {"emailCode", T}, {"apiBase", T}},
       cmd_forget},
      {"send_email_verify", kTask, {{"email", T}, {"apiBase", T}}, cmd_send_email_verify},
      {"refresh_home", kTask, {}, cmd_refresh_home},
      {"set_api_base", kAtOnce, {{"apiBase", T}}, cmd_set_api_base},
      {"select_api_base", kTask, {}, cmd_select_api_base},
      {"logout", kAtOnce, {}, cmd_logout},
      {"load_prefs", kAtOnce, {}, cmd_load_prefs},
      {"open_https", kAtOnce, {{"url", T}}, cmd_open_https},
      {"check_app_update", kTask, {{"current", T}}, cmd_check_app_update},
      {"load_local_profile", kAtOnce, {}, cmd_load_local_profile},
      {"save_local_profile",
       kAtOnce,
       {{"email", T}, {"nickname", T}, {"avatarDataUrl", T}},
       cmd_save_local_profile},
      {"note_connection", kAtOnce, {{"message", T}}, cmd_note_connection},
      {"load_connection_log", kAtOnce, {}, cmd_load_connection_log},
      {"clear_connection_log", kAtOnce, {}, cmd_clear_connection_log},
      {"uninstall_tun_helper", kAtOnce, {}, cmd_uninstall_tun_helper},
      {"load_nodes", kTask, {}, cmd_load_nodes},
      {"connect_kernel", kTask, {{"mode", T}, {"nodeName", T}}, cmd_connect_kernel},
      {"kernel_status", kTask, {}, cmd_kernel_status},
      {"set_kernel_mode", kTask, {{"mode", T}}, cmd_set_kernel_mode},
      {"test_proxy_delay", kTask, {{"name", T}}, cmd_test_proxy_delay},
      {"probe_exits", kTask, {{"mode", T}}, cmd_probe_exits},
      {"disconnect_kernel", kTask, {}, cmd_disconnect_kernel},
      {"load_plans", kTask, {}, cmd_load_plans},
      {"check_coupon",
       kTask,
       {{"code", T}, {"planId", I}, {"period", T}, {"listCents", I}},
       cmd_check_coupon},
      {"place_order", kTask, {{"planId", I}, {"period", T}, {"couponCode", O}}, cmd_place_order},
      {"load_payment_methods", kTask, {}, cmd_load_payment_methods},
      {"checkout_order", kTask, {{"tradeNo", T}, {"method", I}}, cmd_checkout_order},
      {"check_order", kTask, {{"tradeNo", T}}, cmd_check_order},
      {"load_orders", kTask, {}, cmd_load_orders},
      {"load_order_detail", kTask, {{"tradeNo", T}}, cmd_load_order_detail},
      {"cancel_order", kTask, {{"tradeNo", T}}, cmd_cancel_order},
      {"load_notices", kTask, {{"today", T}, {"sessionHidden", L}}, cmd_load_notices},
      {"dismiss_notice", kAtOnce, {{"id", I}}, cmd_dismiss_notice},
      {"snooze_notice", kAtOnce, {{"id", I}, {"day", T}}, cmd_snooze_notice},
      {"note_notice_replay", kAtOnce, {{"id", I}, {"day", T}}, cmd_note_notice_replay},
      {"load_tickets", kTask, {}, cmd_load_tickets},
      {"load_ticket", kTask, {{"id", I}}, cmd_load_ticket},
      {"save_ticket", kTask, {{"subject", T}, {"level", I}, {"message", T}}, cmd_save_ticket},
      {"reply_ticket", kTask, {{"id", I}, {"message", T}}, cmd_reply_ticket},
      {"close_ticket", kTask, {{"id", I}}, cmd_close_ticket},
      {"load_invite", kTask, {}, cmd_load_invite},
      {"load_traffic_log", kTask, {{"offsetSecs", I}, {"nowUnix", I}}, cmd_load_traffic_log},
  };
  return table;
}

Result<Args> decode_args(std::string_view command, const std::vector<ArgDef>& defs,
                         const nlohmann::json& args) {
  std::vector<Args::Value> values;
  values.reserve(defs.size());
  for (const ArgDef& arg : defs) {
    const nlohmann::json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) v = &*it;
    }
    auto bad = [&](const char* what) {
      return error("命令 " + std::string(command) + " 的参数 " + arg.key + " " + what + "（需要" +
                   type_name(arg.type) + "）。");
    };
    switch (arg.type) {
      case ArgType::Text:
        if (v == nullptr) return bad("缺失");
        if (!v->is_string()) return bad("类型不对");
        values.emplace_back(v->get<std::string>());
        break;
      case ArgType::Integer:
        if (v == nullptr) return bad("缺失");
        if (!is_json_i64(*v)) return bad("类型不对");
        values.emplace_back(v->get<std::int64_t>());
        break;
      case ArgType::OptText:
        if (v == nullptr || v->is_null()) {
          values.emplace_back(std::optional<std::string>());
        } else if (v->is_string()) {
          values.emplace_back(std::optional<std::string>(v->get<std::string>()));
        } else {
          return bad("类型不对");
        }
        break;
      case ArgType::IntList: {
        if (v == nullptr) return bad("缺失");
        if (!v->is_array()) return bad("类型不对");
        std::vector<std::int64_t> list;
        list.reserve(v->size());
        for (const auto& item : *v) {
          if (!is_json_i64(item)) return bad("类型不对");
          list.push_back(item.get<std::int64_t>());
        }
        values.emplace_back(std::move(list));
        break;
      }
    }
  }
  return Args(std::move(values));
}

bool dispatch_command(App& app, CommandCall call) {
  const CommandDef* def = nullptr;
  for (const CommandDef& s : command_table()) {
    if (call.name == s.name) {
      def = &s;
      break;
    }
  }
  if (def == nullptr) return false;
  auto reply = std::make_shared<OnceReply>(std::move(call.reply));
  if (def->at_once) {
    run_call(app, *def, call.args, *reply);
  } else {
    app.runtime().spawn(
        [&app, def, args = std::move(call.args), reply] { run_call(app, *def, args, *reply); });
  }
  return true;
}

std::string unknown_command_text(std::string_view name) {
  return "未知命令：" + std::string(name) + "。";
}

std::string state_missing_text() { return "应用状态尚未就绪。"; }

Result<std::string> cmd_not_available(App&, AppState&, const Args&) {
  return error("此功能尚未提供。");
}

}  // namespace larkspan
