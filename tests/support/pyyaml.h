// An independent YAML reader for tests: Python's pure-Python PyYAML loader, run as a child
// process, gives a document as JSON (tags kept as {"!tag": ..., "value": ...}).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

/// The document read by PyYAML (YAML 1.1, every tag kept) and written as canonical JSON with
/// sorted keys; none when PyYAML refuses it or cannot run.
std::optional<std::string> pyyaml_json(std::string_view yaml_text);

}  // namespace testing_support
