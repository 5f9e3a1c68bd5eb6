#include "client/ticket.h"

#include <limits>

#include "client/panel_json.h"
#include "client/text.h"
#include "client/time_text.h"

namespace larkspan {
namespace {

using nlohmann::json;

constexpr const char* kUnknownTime = "时间未知";

const json* member(const json& obj, const char* key) { return find_member(obj, key); }

// A JSON text that is not blank, trimmed.
std::optional<std::string> non_blank_text(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t = trim_copy(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<bool> mine_of(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (is_json_i64(*v)) return v->get<std::int64_t>() != 0;
  return std::nullopt;
}

}  // namespace

std::string ticket_status_label(std::int32_t status) {
  if (status == 0) return "处理中";
  if (status == 1) return "已解决";
  return "未知状态 " + std::to_string(status);
}

std::string format_ticket_time(const json* value) {
  if (value == nullptr) return kUnknownTime;
  if (value->is_string()) return non_blank_text(value).value_or(kUnknownTime);
  if (!is_json_i64(*value)) return kUnknownTime;
  std::optional<std::string> text = format_unix_time(panel_seconds(value->get<std::int64_t>()));
  if (!text) return kUnknownTime;
  while (text->ends_with(" UTC")) text->resize(text->size() - 4);
  return *text;
}

std::optional<TicketSummary> parse_ticket(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = json_i64_member(value, "id");
  auto subject = non_blank_text(member(value, "subject"));
  auto status = json_i64_member(value, "status");
  if (!id || !subject || !status || *status < std::numeric_limits<std::int32_t>::min() ||
      *status > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  TicketSummary t;
  t.id = *id;
  t.subject = std::move(*subject);
  t.status = static_cast<std::int32_t>(*status);
  t.status_label = ticket_status_label(t.status);
  t.created = format_ticket_time(member(value, "created_at"));
  t.level = json_i64_member(value, "level");
  t.reply_status = json_i64_member(value, "reply_status");
  return t;
}

std::vector<TicketMessage> parse_ticket_messages(const json& array) {
  std::vector<TicketMessage> out;
  if (!array.is_array()) return out;
  for (const json& e : array) {
    if (!e.is_object() || e.empty()) continue;
    auto text = non_blank_text(member(e, "message"));
    if (!text) continue;
    TicketMessage m;
    m.id = json_i64_member(e, "id").value_or(0);
    m.message = std::move(*text);
    m.created = format_ticket_time(member(e, "created_at"));
    m.mine = mine_of(member(e, "is_me"));
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<TicketSummary>> tickets_from_doc(const json& doc) {
  const json* list = panel_list(doc);
  if (list == nullptr) return std::nullopt;
  std::vector<TicketSummary> out;
  for (const json& e : *list) {
    if (auto t = parse_ticket(e)) out.push_back(std::move(*t));
  }
  return out;
}

std::optional<TicketDetail> ticket_detail_from_doc(const json& doc) {
  const json* data = member(doc, "data");
  if (data == nullptr) return std::nullopt;
  auto ticket = parse_ticket(*data);
  if (!ticket) return std::nullopt;
  TicketDetail d{std::move(*ticket), {}};
  if (const json* messages = member(*data, "message"); messages != nullptr) {
    d.messages = parse_ticket_messages(*messages);
  }
  return d;
}

Json write_ticket_summary(const TicketSummary& s) {
  Json j;
  j["id"] = s.id;
  j["subject"] = s.subject;
  j["status"] = s.status;
  j["statusLabel"] = s.status_label;
  j["created"] = s.created;
  j["level"] = json_or_null(s.level);
  j["replyStatus"] = json_or_null(s.reply_status);
  return j;
}

Json write_ticket_message(const TicketMessage& m) {
  Json j;
  j["id"] = m.id;
  j["message"] = m.message;
  j["created"] = m.created;
  j["mine"] = json_or_null(m.mine);
  return j;
}

std::optional<json> ticket_save_body(std::string_view subject, std::int64_t level,
                                     std::string_view message) {
  // Taken as unsigned, every negative level is above 2 as well.
  if (static_cast<std::uint64_t>(level) > 2) return std::nullopt;
  const std::string s = trim_copy(subject);
  const std::string m = trim_copy(message);
  if (s.empty() || m.empty()) return std::nullopt;
  return json{{"subject", s}, {"level", level}, {"message", m}};
}

std::optional<json> ticket_reply_body(std::int64_t id, std::string_view message) {
  const std::string m = trim_copy(message);
  if (m.empty()) return std::nullopt;
  return json{{"id", id}, {"message", m}};
}

}  // namespace larkspan
