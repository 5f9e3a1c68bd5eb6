#include "client/env_flag.h"

#include "client/text.h"

namespace larkspan {

bool is_env_flag_on(const std::optional<std::string>& value) {
  return value && (*value == "1" || (value->size() == 4 && ascii_lower(*value) == "true"));
}

}  // namespace larkspan
