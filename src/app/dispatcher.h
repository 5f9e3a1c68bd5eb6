// The command dispatcher: the page's 44 named commands, each with one JSON object of arguments
// and exactly one answer. Thirteen run to their end on the calling thread; the others run as
// tasks of the run time. The dispatcher knows nothing of the window: the shell (or a test)
// hands it a call and receives the answer through the call's reply.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.h"
#include "client/result.h"

namespace larkspan {

/// Where a call's answer goes. Exactly one of the two is called, once.
class Reply {
 public:
  virtual ~Reply() = default;
  /// The command's value as JSON text.
  virtual void resolve(std::string json) = 0;
  /// The command failed with this text.
  virtual void reject(std::string text) = 0;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;
  std::shared_ptr<Reply> reply;
};

enum class ArgType { Text, Integer, OptText, IntList };

struct ArgDef {
  const char* key;
  ArgType type;
};

/// The decoded arguments of a call, in the order of the command's argument list.
class Args {
 public:
  using Value = std::variant<std::string, std::int64_t, std::optional<std::string>,
                             std::vector<std::int64_t>>;
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  const std::optional<std::string>& opt_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  const std::vector<std::int64_t>& int_list(std::size_t i) const {
    return std::get<std::vector<std::int64_t>>(values_.at(i));
  }

 private:
  std::vector<Value> values_;
};

/// A command body: the JSON text of its value, or the text that rejects the call.
using CommandBody = Result<std::string> (*)(App& app, AppState& state, const Args& args);

struct CommandDef {
  const char* name;
  bool at_once;
  std::vector<ArgDef> args;
  CommandBody body;
};

/// The 44 commands in their fixed order.
const std::vector<CommandDef>& command_table();

/// Decodes the arguments by their keys; the first missing or mistyped one gives the text that
/// names the key and the command.
Result<Args> decode_args(std::string_view command, const std::vector<ArgDef>& defs,
                         const nlohmann::json& args);

/// Routes the call by its exact name. False when no command has that name: the caller then
/// rejects it with unknown_command_text().
bool dispatch_command(App& app, CommandCall call);

/// The shell's own rejection texts.
std::string unknown_command_text(std::string_view name);
std::string state_missing_text();

}  // namespace larkspan
