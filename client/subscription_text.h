// Small text and YAML helpers of the subscription shared by the download, the node list and the
// kernel configuration: Base64 subscriptions and the string fields of a proxy or a group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/yaml_doc.h"

namespace larkspan {

/// The text of a Base64 subscription: white space removed anywhere, at least 16 characters in
/// groups of four, standard alphabet with "=" padding, decoding to UTF-8 that mentions
/// "proxies". None for anything else.
std::optional<std::string> decode_subscription(std::string_view text);

/// The document of a subscription text whose root is a mapping: the trimmed text itself, or its
/// Base64 form decoded. None for anything else.
std::optional<yaml::Value> subscription_document(std::string_view text);

/// The string under a key of a mapping (tags read through on both), untrimmed; none when the
/// key is missing or its value is not a string.
std::optional<std::string_view> yaml_string_field(const yaml::Value& map, std::string_view key);

/// The trimmed "name" of a proxy or group item, when it is a string that is not blank.
std::optional<std::string> yaml_item_name(const yaml::Value& item);

}  // namespace larkspan
