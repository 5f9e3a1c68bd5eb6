// The five ticket commands: list, open one with its conversation, submit, reply and close.
#include "board/commands.h"
#include "board/reply_head.h"
#include "client/ticket.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

constexpr const char* kFetch = "/user/ticket/fetch";

// A body whose every failure is marked, transport errors included.
template <class T, class Body>
PanelOutcome<T> run_ticket_command(App& app, AppState& state, bool arguments_ok, Body body) {
  return run_panel_command<T>(app, state, arguments_ok, [&](PanelCall& call) -> PanelResult<T> {
    PanelResult<T> r = body(call);
    if (!r) return mark_transport_error(r.error());
    return r;
  });
}

// A writing command: a POST that needs only success, answered {ok, message}.
std::string post_ticket(App& app, AppState& state, const char* path,
                        const std::optional<nlohmann::json>& body, const char* done) {
  auto out = run_ticket_command<std::monostate>(
      app, state, body.has_value(), [&](PanelCall& call) { return call.post_only(path, *body); });
  if (out.head.ok) out.head.message = done;
  return ok_reply_text(out.head);
}

}  // namespace

Result<std::string> cmd_load_tickets(App& app, AppState& state, const Args&) {
  using Tickets = std::vector<TicketSummary>;
  auto out =
      run_ticket_command<Tickets>(app, state, true, [](PanelCall& call) -> PanelResult<Tickets> {
        auto reply = call.get(kFetch);
        if (!reply) return reply.error();
        auto tickets = tickets_from_doc(reply->doc);
        if (!tickets) return shape_error(*reply, "响应没有工单列表");
        return std::move(*tickets);
      });
  Json j = reply_head_json(out.head);
  j["tickets"] = Json::array();
  for (const TicketSummary& t : out.value.value_or(Tickets{})) {
    j["tickets"].push_back(write_ticket_summary(t));
  }
  return dump_compact(j);
}

Result<std::string> cmd_load_ticket(App& app, AppState& state, const Args& args) {
  const std::int64_t id = args.integer(0);
  auto out = run_ticket_command<TicketDetail>(
      app, state, true, [id](PanelCall& call) -> PanelResult<TicketDetail> {
        auto reply = call.get(kFetch, "id=" + std::to_string(id));
        if (!reply) return reply.error();
        auto detail = ticket_detail_from_doc(reply->doc);
        if (!detail) return shape_error(*reply, "响应没有工单详情");
        return std::move(*detail);
      });
  Json j = reply_head_json(out.head);
  j["ticket"] = out.value ? write_ticket_summary(out.value->ticket) : Json(nullptr);
  j["messages"] = Json::array();
  if (out.value) {
    for (const TicketMessage& m : out.value->messages)
      j["messages"].push_back(write_ticket_message(m));
  }
  return dump_compact(j);
}

Result<std::string> cmd_save_ticket(App& app, AppState& state, const Args& args) {
  return post_ticket(app, state, "/user/ticket/save",
                     ticket_save_body(args.text(0), args.integer(1), args.text(2)), "工单已提交。");
}

Result<std::string> cmd_reply_ticket(App& app, AppState& state, const Args& args) {
  return post_ticket(app, state, "/user/ticket/reply",
                     ticket_reply_body(args.integer(0), args.text(1)), "已回复。");
}

Result<std::string> cmd_close_ticket(App& app, AppState& state, const Args& args) {
  return post_ticket(app, state, "/user/ticket/close", nlohmann::json{{"id", args.integer(0)}},
                     "工单已关闭。");
}

}  // namespace larkspan
