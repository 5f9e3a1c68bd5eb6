#include "shell/bridge.h"

#include "client/json_util.h"
#include "client/text.h"

namespace larkspan::shell {

std::string_view bridge_script() {
  // The handler is taken once, before any page script runs, so a page script cannot put its
  // own postMessage in the bridge's place; the bridge object itself cannot be replaced either.
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.larkspan;
  const bridge = Object.freeze({
    invoke(command, args = {}, options) {
      return handler.postMessage({ command, args }).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
  });
  Object.defineProperty(window, 'HostBridge', { value: bridge, enumerable: true });
})();
)JS";
}

bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_link(std::string_view uri) {
  const std::string lower = ascii_lower(uri);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return split_words(uri).size() == 1;
}

Result<CommandCall> command_call_from_message(std::string_view message_json,
                                              std::shared_ptr<Reply> reply) {
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return error("命令格式不对。");
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return error("命令格式不对。");
  auto args = message.find("args");
  nlohmann::json call_args = args == message.end() ? nlohmann::json::object() : *args;
  return CommandCall{command->get<std::string>(), std::move(call_args), std::move(reply)};
}

void carry_message(App& app, std::string_view message_json, std::shared_ptr<Reply> reply) {
  auto call = command_call_from_message(message_json, reply);
  if (!call) return reply->reject(call.error());
  const std::string name = call->name;
  if (!dispatch_command(app, std::move(*call))) reply->reject(unknown_command_text(name));
}

std::string resolve_envelope(std::string_view value_json) {
  std::string out = R"({"ok":true,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string reject_envelope(std::string_view text) {
  Json j;
  j["ok"] = false;
  j["error"] = std::string(text);
  return dump_compact(j);
}

std::string foreign_page_text() { return "命令只接受本程序自己的页面。"; }

}  // namespace larkspan::shell
