// The invitation link and the commission records (/user/invite/*, the site address of
// /user/comm/config and /guest/comm/config): the panel's several shapes read into one result.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_util.h"

namespace larkspan {

/// Cents as "{sign}¥{units}.{cents:02}", the units grouped by "," in threes.
std::string format_cents(std::int64_t cents);

/// null false; a boolean itself; an integer true unless 0 (an unsigned value above the signed
/// maximum false); floating point false; a text false when blank, "0" or "false" in any ASCII
/// case after trimming; arrays and objects true.
bool json_truthy(const nlohmann::json& value);

/// The trimmed text when it is a link to share: not empty, no white space inside, beginning
/// with "https://" or "http://".
std::optional<std::string> clean_invite_link(std::string_view text);

/// The registration link "{site}/#/register?code={percent-encoded code}"; none for an empty code
/// or a site address that is no plain http(s) address of at least 8 bytes (white space, "#" or
/// "?" in it).
std::optional<std::string> build_invite_link(std::string_view site_url, std::string_view code);

/// What /user/invite/fetch tells: the first link and the first code among its entries (a code
/// that is itself a link becomes the link) and the confirmed commission (the second "stat").
struct InviteInfo {
  std::string link;
  std::string code;
  std::string confirmed_commission;

  bool operator==(const InviteInfo&) const = default;
};
InviteInfo invite_info_from_doc(const nlohmann::json& doc);

/// A /user/invite/save document that refuses: a "data" member that is not truthy.
bool invite_creation_refused(const nlohmann::json& doc);

/// The trimmed, non-empty "app_url" of a configuration document ("data", else the top level).
std::optional<std::string> site_url_from_doc(const nlohmann::json& doc);

/// One commission record.
struct CommissionRecord {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::string trade_no;
  std::string amount;
  std::optional<std::int64_t> cents;

  bool operator==(const CommissionRecord&) const = default;
};

/// One page of /user/invite/details.
struct CommissionPage {
  std::vector<CommissionRecord> records;
  std::optional<std::int64_t> total;
};

/// The records of a page document (every element becomes one, up to `max_records`; `id` falls
/// back to the position in the page) and its total; none when it holds no list (the caller's
/// "响应没有返佣记录").
std::optional<CommissionPage> commission_page_from_doc(const nlohmann::json& doc,
                                                       std::size_t max_records);

/// {id, createdAt, tradeNo, amount, cents}.
Json write_commission_record(const CommissionRecord& record);

}  // namespace larkspan
