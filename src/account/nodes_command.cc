// The command load_nodes: the node list of the page, always from a fresh download.
#include "account/commands.h"
#include "account/failover.h"
#include "account/session_guard.h"
#include "client/api_base.h"
#include "client/json_util.h"
#include "client/nodes.h"
#include "client/subscription.h"

namespace larkspan {
namespace {

// A panel or download failure; a new-login request forgets the session that made the call,
// unless a newer login replaced it meanwhile.
NodesReply nodes_error_reply(App& app, AppState& state, const ClientError& e,
                             std::string_view used_auth_data) {
  return nodes_failure_reply(command_error_reply(app, state, e, used_auth_data));
}

NodesReply load_nodes(App& app, AppState& state) {
  std::optional<Session> session = state.session_copy();
  if (!session) return NodesReply{false, true, "尚未登录。", {}};
  auto base = normalize_api_base(session->api_base);
  if (!base) {
    return NodesReply{false,
                      false,
                      client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message,
                      {}};
  }
  // The copy's auth_data names the login even after a fail-over moved its base.
  const std::string auth_data = session->auth_data;
  // The node list reads the subscription as the panel serves it now: the cache of the
  // connect path is neither read nor written here.
  auto info = fetch_subscribe_info_with_fallback(app, state, *session, *base, std::nullopt);
  if (!info) return nodes_error_reply(app, state, info.error(), auth_data);
  // The download's check parses the subscription; the list reads that document.
  auto downloaded =
      download_subscription_document(app.settings(), info->subscribe_url, std::nullopt);
  if (!downloaded) {
    if (downloaded.error().kind == ClientError::Kind::OutOfShape) {
      return NodesReply{false, false, "订阅内容无法解析。", {}};
    }
    return nodes_error_reply(app, state, downloaded.error(), auth_data);
  }
  return list_nodes(downloaded->document);
}

}  // namespace

Result<std::string> cmd_load_nodes(App& app, AppState& state, const Args&) {
  return dump_compact(nodes_reply_json(load_nodes(app, state)));
}

}  // namespace larkspan
