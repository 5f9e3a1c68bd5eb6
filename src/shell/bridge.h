// The page's side of the command road, apart from the web view itself: the script that defines
// window.HostBridge, how one of its messages becomes a dispatcher call, how the answer travels
// back, and which addresses belong to the program's own page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "client/result.h"

namespace larkspan::shell {

/// The custom scheme that serves the page, and the page's origin.
inline constexpr const char* kScheme = "larkspan";
inline constexpr std::string_view kOrigin = "larkspan://localhost";
/// The start page the window loads.
inline constexpr const char* kStartUri = "larkspan://localhost/index.html";
/// The name of the script message handler that carries the commands.
inline constexpr const char* kHandlerName = "larkspan";

/// The script installed at document start in the top frame: defines
/// `window.HostBridge.invoke(command, args, options)`, which returns a promise that resolves
/// with the command's JSON value or rejects with its text.
std::string_view bridge_script();

/// True for an address of the program's own page (scheme, host and no port as served).
bool is_own_page(std::string_view uri);

/// True for an http or https address that the system browser may be handed.
bool is_web_link(std::string_view uri);

/// The dispatcher call of one bridge message ({"command": text, "args": object}); args that
/// are missing count as an empty object. A malformed message gives our own rejection text.
Result<CommandCall> command_call_from_message(std::string_view message_json,
                                              std::shared_ptr<Reply> reply);

/// Carries one bridge message to the dispatcher; a malformed message or an unknown command is
/// rejected through the reply with our own text.
void carry_message(App& app, std::string_view message_json, std::shared_ptr<Reply> reply);

/// What the bridge script receives for an answer: the value, or the rejection text.
std::string resolve_envelope(std::string_view value_json);
std::string reject_envelope(std::string_view text);

/// Rejection texts of the bridge itself.
std::string foreign_page_text();

}  // namespace larkspan::shell
