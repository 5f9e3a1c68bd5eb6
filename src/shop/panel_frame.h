// The one way every panel command (shop, notices, tickets, invitations, traffic log) talks to
// the panel and fails: copy the session, normalise its API base, check the arguments, send the
// authorised requests, check each envelope, read the payload, and turn any failure into the
// reply's ok/relogin/message. A typical command body:
//
//   using Plans = std::vector<PlanItem>;
//   auto body = [](PanelCall& call) -> PanelResult<Plans> {
//     auto reply = call.get("/user/plan/fetch");
//     if (!reply) return reply.error();
//     auto plans = parse_plan_list(reply->doc);
//     if (!plans) return shape_error(*reply, "响应没有套餐列表");
//     return std::move(*plans);
//   };
//   PanelOutcome<Plans> out = run_panel_command<Plans>(app, state, /*arguments_ok=*/true, body);
//   // out.head is {ok, relogin, message}; out.value is set only when out.head.ok.
//
// A command that makes several calls makes them all through the same PanelCall (one session
// copy, one base). A command that must decide per call (keep a value computed before a later
// failure, or answer some failures itself) builds on start_panel_call and PanelCall::fail.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/app.h"
#include "app/state.h"
#include "client/envelope.h"
#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// The first three keys of a reading command's reply. Commands that answer {ok, message} only
/// drop `relogin` (the session is cleared all the same).
struct ReplyHead {
  bool ok = false;
  bool relogin = false;
  std::string message;

  bool operator==(const ReplyHead&) const = default;
};

/// The head of a successful reply: ok, no relogin, the given message (usually empty).
ReplyHead ok_head(std::string message = "");

/// The text of the reply without a session.
inline constexpr std::string_view kNotSignedIn = "尚未登录。";

/// A panel reply whose envelope passed: its HTTP status (for shape errors) and the whole
/// document (the command reads "data" itself).
struct PanelDoc {
  std::uint16_t status = 0;
  nlohmann::json doc;

  /// The document's top-level "data" member; null when there is none or the document is not
  /// an object.
  const nlohmann::json& data() const;
};

/// A value of a panel command body, or the error that ends the command.
template <class T>
using PanelResult = Result<T, ClientError>;

/// The error of a reply without the payload a command needs: the panel error
/// "HTTP {status}：{text}" of that reply (not unauthorized), marked like an envelope error.
ClientError shape_error(const PanelDoc& reply, std::string_view text);
/// The same for a reply whose envelope was not read (a POST that needs only success).
ClientError shape_error(std::uint16_t status, std::string_view text);

/// The error of refused arguments or of a value outside what the command accepts: the user
/// text "响应不在已冻结的形态内。Unknown", never a relogin.
ClientError out_of_shape();

/// One panel command in flight: the session copy taken at its start and its normalised base.
/// Every request carries the copy's credentials, so a logout or a new login meanwhile does not
/// change what the command sends. Requests block the calling thread (commands run as tasks).
class PanelCall {
 public:
  PanelCall(App& app, AppState& state, Session session, std::string api_base);

  App& app() const { return *app_; }
  AppState& state() const { return *state_; }
  const Session& session() const { return session_; }
  /// The normalised API base (the stored session keeps its own text).
  const std::string& api_base() const { return api_base_; }

  /// GET `path` (below the API base, beginning with "/") with an optional query text that is
  /// already percent-encoded and has no leading "?"; the envelope is checked and the whole
  /// document returned.
  PanelResult<PanelDoc> get(std::string_view path, std::optional<std::string> query = {}) const;

  /// POST of a JSON object: written compactly with its keys in ascending byte order, whatever
  /// order they were inserted in (nlohmann::json keeps its keys sorted). The envelope is
  /// checked and the whole document returned.
  PanelResult<PanelDoc> post(std::string_view path, const nlohmann::json& body) const;

  /// POST for calls whose reply data is not needed: only the envelope's success is checked.
  PanelResult<std::monostate> post_only(std::string_view path, const nlohmann::json& body) const;

  /// The reply head of an error: its user message and relogin flag. A new-login request
  /// (HTTP 401) deletes session.json and subscribe-cache.yaml and empties the session slot,
  /// but only while the slot still holds the login this call used: a late answer never logs
  /// out a login that replaced it.
  ReplyHead fail(const ClientError& e) const;

 private:
  PanelResult<RawResponse> send(std::string_view method, std::string_view path,
                                std::optional<std::string> query,
                                std::optional<std::string> body) const;

  App* app_;
  AppState* state_;
  Session session_;
  std::string api_base_;
};

/// The first steps of the frame: the session copy (its lock held only to copy) and the
/// normalised base. Without a session the head is {false, true, "尚未登录。"}; a stored base that
/// no longer normalises gives {false, false, the invalid-base message}. Nothing is sent.
Result<PanelCall, ReplyHead> start_panel_call(App& app, AppState& state);

/// What run_panel_command gives: the reply head, and the body's value when ok.
template <class T>
struct PanelOutcome {
  ReplyHead head;
  std::optional<T> value;
};

/// The whole frame. Without a session or with a bad base the body never runs and nothing is
/// checked or sent. `arguments_ok` false refuses the call with out_of_shape() after those two
/// steps and before anything is sent. Otherwise the body runs with the call; its error goes
/// through PanelCall::fail. Errors of the send itself reach the user unchanged; envelope and
/// shape errors are marked ("whitelist", "无法还原" become "Unknown：…").
template <class T, class Body>
PanelOutcome<T> run_panel_command(App& app, AppState& state, bool arguments_ok, Body&& body) {
  auto call = start_panel_call(app, state);
  if (!call) return {call.error(), std::nullopt};
  if (!arguments_ok) return {call->fail(out_of_shape()), std::nullopt};
  PanelResult<T> result = std::forward<Body>(body)(*call);
  if (!result) return {call->fail(result.error()), std::nullopt};
  return {ok_head(), std::move(*result)};
}

}  // namespace larkspan
