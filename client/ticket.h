// Support tickets as the panel sends them (/user/ticket/*): the ticket and message records the
// page reads, their status labels and times, and the bodies of the three writing requests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_util.h"

namespace larkspan {

/// One ticket.
struct TicketSummary {
  std::int64_t id = 0;
  /// Trimmed, never empty.
  std::string subject;
  std::int32_t status = 0;
  std::string status_label;
  /// "YYYY-MM-DD HH:MM" (UTC), the panel's own text, or "时间未知".
  std::string created;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> reply_status;

  bool operator==(const TicketSummary&) const = default;
};

/// One message of a ticket's conversation.
struct TicketMessage {
  /// 0 when the panel gave none.
  std::int64_t id = 0;
  /// Trimmed, never empty.
  std::string message;
  std::string created;
  /// Written by the user; none when the panel did not say.
  std::optional<bool> mine;

  bool operator==(const TicketMessage&) const = default;
};

/// "处理中" (0), "已解决" (1), else "未知状态 {status}".
std::string ticket_status_label(std::int32_t status);

/// The text of a panel time (`value` null when absent): Unix seconds (milliseconds above
/// 10,000,000,000) as "YYYY-MM-DD HH:MM" in UTC, a non-blank text as it stands (trimmed), and
/// "时间未知" for everything else.
std::string format_ticket_time(const nlohmann::json* value);

/// A ticket with an integer id, a non-blank text subject and a status that fits 32 bits.
std::optional<TicketSummary> parse_ticket(const nlohmann::json& value);

/// The messages of an array that carry a non-blank text, in order.
std::vector<TicketMessage> parse_ticket_messages(const nlohmann::json& array);

/// The tickets of a /user/ticket/fetch document ("data", or the "data" of a "data" object),
/// the unreadable ones left out; none when it holds no list (the caller's "响应没有工单列表").
std::optional<std::vector<TicketSummary>> tickets_from_doc(const nlohmann::json& doc);

/// A ticket with its conversation.
struct TicketDetail {
  TicketSummary ticket;
  std::vector<TicketMessage> messages;
};

/// The ticket of a /user/ticket/fetch?id= document and the messages of its "message" array;
/// none when "data" is no readable ticket (the caller's "响应没有工单详情").
std::optional<TicketDetail> ticket_detail_from_doc(const nlohmann::json& doc);

/// {id, subject, status, statusLabel, created, level, replyStatus}.
Json write_ticket_summary(const TicketSummary& summary);
/// {id, message, created, mine}.
Json write_ticket_message(const TicketMessage& message);

/// The body of a new ticket {level, message, subject}, subject and message trimmed; none when
/// the level is not 0, 1 or 2 or a trimmed text is empty.
std::optional<nlohmann::json> ticket_save_body(std::string_view subject, std::int64_t level,
                                               std::string_view message);
/// The body of a reply {id, message}, the message trimmed; none when it is empty.
std::optional<nlohmann::json> ticket_reply_body(std::int64_t id, std::string_view message);

}  // namespace larkspan
