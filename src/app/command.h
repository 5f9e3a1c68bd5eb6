// What a command is to the dispatcher and to the modules that implement command bodies: the
// reply a call answers through, the argument definitions and their decoded values, and the
// signature of a body. Every subsystem that owns commands includes this; only the dispatcher
// knows the table of all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

/// The body of a command that uses no application state; it answers also before the set-up
/// hook has registered the state.
using StateFreeBody = Result<std::string> (*)(App& app, const Args& args);

/// Either kind of body, so a table row names its body function directly.
class CommandFn {
 public:
  CommandFn(CommandBody body) : with_state_(body) {}
  CommandFn(StateFreeBody body) : state_free_(body) {}

  /// True when the body reads or changes the application state.
  bool needs_state() const { return with_state_ != nullptr; }

  /// Runs the body; `state` may be null only when the body needs none.
  Result<std::string> operator()(App& app, AppState* state, const Args& args) const {
    return with_state_ != nullptr ? with_state_(app, *state, args) : state_free_(app, args);
  }

 private:
  CommandBody with_state_ = nullptr;
  StateFreeBody state_free_ = nullptr;
};

struct CommandDef {
  const char* name;
  bool at_once;
  std::vector<ArgDef> args;
  CommandFn body;
};

}  // namespace larkspan
