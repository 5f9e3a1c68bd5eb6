// The command dispatcher: the page's 44 named commands, each with one JSON object of arguments
// and exactly one answer. Thirteen run to their end on the calling thread; the others run as
// tasks of the run time. The dispatcher knows nothing of the window: the shell (or a test)
// hands it a call and receives the answer through the call's reply.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"

namespace larkspan {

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
