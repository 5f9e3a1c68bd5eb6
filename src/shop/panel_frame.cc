#include "shop/panel_frame.h"

#include "account/session_guard.h"
#include "client/api_base.h"
#include "client/panel.h"

namespace larkspan {
namespace {

// The compact text of a request body. nlohmann::json keeps object keys in a std::map, so the
// keys come out in ascending byte order; bad UTF-8 in a text is replaced instead of throwing.
std::string body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ClientError envelope_error(ApiError e) {
  return mark_unknown_error(ClientError::from_api(std::move(e)));
}

PanelResult<PanelDoc> read_document(PanelResult<RawResponse> raw) {
  if (!raw) return raw.error();
  auto doc = parse_envelope(raw->status, raw->body);
  if (!doc) return envelope_error(doc.error());
  return PanelDoc{raw->status, std::move(*doc)};
}

}  // namespace

ReplyHead ok_head(std::string message) { return ReplyHead{true, false, std::move(message)}; }

const nlohmann::json& PanelDoc::data() const {
  static const nlohmann::json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find("data");
  return it == doc.end() ? kNull : *it;
}

ClientError shape_error(std::uint16_t status, std::string_view text) {
  return envelope_error(make_api_error(status, text, false, false));
}

ClientError shape_error(const PanelDoc& reply, std::string_view text) {
  return shape_error(reply.status, text);
}

ClientError out_of_shape() { return ClientError::of(ClientError::Kind::OutOfShape); }

PanelCall::PanelCall(App& app, AppState& state, Session session, std::string api_base)
    : app_(&app), state_(&state), session_(std::move(session)), api_base_(std::move(api_base)) {}

PanelResult<RawResponse> PanelCall::send(std::string_view method, std::string_view path,
                                         std::optional<std::string> query,
                                         std::optional<std::string> body) const {
  PanelRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.query = std::move(query);
  req.body = std::move(body);
  req.api_base = api_base_;
  req.credentials = {session_.auth_data, session_.token};
  return send_panel_request(app_->settings(), req);
}

PanelResult<PanelDoc> PanelCall::get(std::string_view path,
                                     std::optional<std::string> query) const {
  return read_document(send("GET", path, std::move(query), std::nullopt));
}

PanelResult<PanelDoc> PanelCall::post(std::string_view path, const nlohmann::json& body) const {
  return read_document(send("POST", path, std::nullopt, body_text(body)));
}

PanelResult<std::monostate> PanelCall::post_only(std::string_view path,
                                                 const nlohmann::json& body) const {
  auto raw = send("POST", path, std::nullopt, body_text(body));
  if (!raw) return raw.error();
  auto done = parse_post_envelope(raw->status, raw->body);
  if (!done) return envelope_error(done.error());
  return std::monostate{};
}

ReplyHead PanelCall::fail(const ClientError& e) const {
  ErrorMessage m = command_error_reply(*app_, *state_, e, session_.auth_data);
  return ReplyHead{false, m.relogin, std::move(m.message)};
}

Result<PanelCall, ReplyHead> start_panel_call(App& app, AppState& state) {
  std::optional<Session> session = state.session_copy();
  if (!session) return ReplyHead{false, true, std::string(kNotSignedIn)};
  auto base = normalize_api_base(session->api_base);
  if (!base) {
    return ReplyHead{false, false,
                     client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message};
  }
  return PanelCall(app, state, std::move(*session), std::move(*base));
}

}  // namespace larkspan
