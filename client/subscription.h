// The user's subscription: the panel's record of it (GET /user/getSubscribe) and the download
// of the subscription itself, as mihomo YAML (a Base64 answer is decoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/errors.h"
#include "client/panel.h"
#include "client/result.h"
#include "client/settings.h"
#include "client/yaml_doc.h"

namespace larkspan {

/// The panel's subscription record and the account texts shown on the home screen.
struct SubscribeInfo {
  std::string subscribe_url;         // trimmed, never empty
  std::string email;                 // "Unknown" when missing
  std::string plan;                  // "无套餐" without a plan, "Unknown" when malformed
  std::string traffic;               // "上行 {} · 下行 {} · 已用 {} / 总量 {}"
  std::string expires;               // time text, "未设置" for null, else "Unknown"
  std::string reset_day;             // "{} 天", "无" for null, else "Unknown"
  std::optional<std::string> token;  // the current subscription token, when the panel sent one
};

/// The subscription record for the session's credentials. The encrypted GET falls back once to
/// the plain GET when it could not be sent at all. Errors never show URLs or credentials.
Result<SubscribeInfo, ClientError> fetch_subscribe_info(const Settings& settings,
                                                        std::string_view api_base,
                                                        const SessionCredentials& credentials,
                                                        std::optional<std::string_view> proxy);

/// The subscription text from its URL (with flag=meta): a YAML mapping as trimmed text, or the
/// decoded text of a Base64 subscription.
Result<std::string, ClientError> download_subscription(const Settings& settings,
                                                       std::string_view url,
                                                       std::optional<std::string_view> proxy);

/// A downloaded subscription with the document the download's check parsed, so that a reader
/// of the nodes need not parse it again.
struct DownloadedSubscription {
  /// What `download_subscription` gives.
  std::string text;
  /// `subscription_document` of the text: none when a Base64 answer decodes to a text whose
  /// root is not a mapping.
  std::optional<yaml::Value> document;
};

/// `download_subscription` with the parsed document.
Result<DownloadedSubscription, ClientError> download_subscription_document(
    const Settings& settings, std::string_view url, std::optional<std::string_view> proxy);

/// The URL with the kernel flag "flag=meta" added unless its query already holds that pair.
std::string add_flag_meta(std::string_view url);

/// Byte counts as shown to the user: "1023 B", "1.50 KiB" … up to TiB.
std::string format_bytes(std::uint64_t bytes);

}  // namespace larkspan
