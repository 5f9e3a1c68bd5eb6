// The command load_notices: every page of the panel's notices as plain text, the local notice
// state, and the choice of the banner and the pop-up. It never reports an error: whatever goes
// wrong, the page gets an empty board (and a 401 does not end the session).
#include <string>

#include "board/commands.h"
#include "board/notice_file.h"
#include "client/env_flag.h"
#include "client/notice.h"
#include "client/panel.h"
#include "client/security.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

constexpr const char* kNoticePath = "/user/notice/fetch";

// One page of the list. In the encrypted form the page number travels inside the encrypted
// query ({"current":n} as the parameter q), not as plain text after the digest path.
Result<RawResponse, ClientError> send_notice_page(const PanelCall& call, int n) {
  const Settings& settings = call.app().settings();
  const std::optional<SecurityConfig> config = load_security_config(settings, call.api_base());
  const SessionCredentials credentials{call.session().auth_data, call.session().token};
  if (!config) {
    PanelRequest req;
    req.path = kNoticePath;
    req.query = url_encode("current") + "=" + url_encode(std::to_string(n));
    req.api_base = call.api_base();
    req.credentials = credentials;
    return send_panel_request(settings, req);
  }
  auto authorization = check_auth_header(credentials);
  if (!authorization) return authorization.error();
  auto client = build_http_client(settings, std::nullopt);
  if (!client) return client.error();
  auto enc = build_encrypted_get(*config, call.api_base(), kNoticePath,
                                 R"({"current":)" + std::to_string(n) + "}");
  if (!enc) return enc.error();
  std::vector<http::Header> headers = {{"Accept", "*/*"},
                                       {"Authorization", *authorization},
                                       {"User-Agent", std::string(kUserAgent)},
                                       {"Content-Type", enc->content_type},
                                       {"x-salt", enc->salt}};
  if (enc->encrypt_response) headers.push_back({"x-encrypt-response", "1"});
  auto sent = http_send(*client, "GET", enc->url, std::move(headers), std::nullopt);
  Result<RawResponse, ClientError> raw =
      sent ? decrypt_response(*sent, config) : Result<RawResponse, ClientError>(sent.error());
  if (!raw) return redact_error_secrets(raw.error(), credential_secrets(credentials));
  return raw;
}

// The notices of every page, or none when a page fails (the pages before it go with it).
std::optional<std::vector<NoticeItem>> fetch_notices(const PanelCall& call) {
  NoticeBoard board;
  for (int n = 1;; ++n) {
    auto raw = send_notice_page(call, n);
    if (!raw) return std::nullopt;
    auto page = parse_notices(raw->status, raw->body);
    if (!page) return std::nullopt;
    if (!board.add_page(n, std::move(*page))) break;
  }
  return board.take_items();
}

Json fetch_notice_board(App& app, AppState& state, const std::string& today,
                        const std::vector<std::int64_t>& session_hidden) {
  auto call = start_panel_call(app, state);
  if (!call) return notice_board_failure_json();
  const NoticeStateFile notices = load_notice_state(state.data_dir);
  const bool popup = is_env_flag_on(app.settings().environment("LARKSPAN_NOTICE_POPUP"));
  auto items = fetch_notices(*call);
  if (!items && !popup) return notice_board_failure_json();
  if (!items) items.emplace();
  if (popup && std::none_of(items->begin(), items->end(),
                            [](const NoticeItem& n) { return n.id == kLocalTestNoticeId; })) {
    items->push_back(local_test_notice());
  }
  return notice_board_json(*items, notices, pick_banner_id(*items, notices.dismissed),
                           pick_modal_id(*items, notices, today, session_hidden));
}

}  // namespace

Result<std::string> cmd_load_notices(App& app, AppState& state, const Args& args) {
  return dump_compact(fetch_notice_board(app, state, args.text(0), args.int_list(1)));
}

}  // namespace larkspan
