#include "client/invite.h"

#include "client/panel.h"
#include "client/panel_json.h"
#include "client/text.h"

namespace larkspan {
namespace {

using nlohmann::json;

constexpr const char* kUnknown = "Unknown";

const json* member(const json& obj, const char* key) { return find_member(obj, key); }

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (unicode_space_at(s, i) != 0) return true;
  }
  return false;
}

bool is_http_link(std::string_view s) {
  return s.starts_with("https://") || s.starts_with("http://");
}

// The "data" member of a document, or the document itself without one.
const json& data_or_doc(const json& doc) {
  const json* d = member(doc, "data");
  return d != nullptr ? *d : doc;
}

}  // namespace

std::string format_cents(std::int64_t cents) {
  const bool negative = cents < 0;
  // The magnitude of the most negative value is 2^63, which only the unsigned type holds.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::string units = std::to_string(magnitude / 100);
  std::string grouped;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0 && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  const unsigned rest = static_cast<unsigned>(magnitude % 100);
  return std::string(negative ? "-" : "") + "¥" + grouped + "." + (rest < 10 ? "0" : "") +
         std::to_string(rest);
}

bool json_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return is_json_i64(v) && v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return false;
  if (v.is_string()) {
    const std::string t = ascii_lower(trim(v.get_ref<const std::string&>()));
    return !(t.empty() || t == "0" || t == "false");
  }
  return true;
}

std::optional<std::string> clean_invite_link(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || has_space(t) || !is_http_link(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> build_invite_link(std::string_view site_url, std::string_view code) {
  const std::string_view c = trim(code);
  if (c.empty()) return std::nullopt;
  std::string_view site = trim(site_url);
  while (site.ends_with('/')) site.remove_suffix(1);
  if (site.empty() || has_space(site) || site.find_first_of("#?") != std::string_view::npos ||
      site.size() < 8 || !is_http_link(site)) {
    return std::nullopt;
  }
  return std::string(site) + "/#/register?code=" + url_encode(c);
}

InviteInfo invite_info_from_doc(const json& doc) {
  const json& data = data_or_doc(doc);
  std::vector<const json*> entries;
  if (data.is_object()) {
    const json* codes = member(data, "codes");
    if (codes != nullptr && codes->is_array()) {
      for (const json& e : *codes) entries.push_back(&e);
    } else if (codes != nullptr && codes->is_object()) {
      entries.push_back(codes);
    } else if (member(data, "code") != nullptr) {
      entries.push_back(&data);
    }
  } else if (data.is_array()) {
    for (const json& e : data) entries.push_back(&e);
  }
  InviteInfo info;
  for (const json* e : entries) {
    if (!info.link.empty() && !info.code.empty()) break;
    if (!e->is_object()) continue;
    if (info.link.empty()) {
      for (const char* key : {"invite_url", "url", "link"}) {
        const json* v = member(*e, key);
        if (v == nullptr || !v->is_string()) continue;
        if (auto link = clean_invite_link(v->get_ref<const std::string&>())) {
          info.link = std::move(*link);
          break;
        }
      }
    }
    if (info.code.empty()) {
      const json* v = member(*e, "code");
      if (v != nullptr && v->is_string()) info.code = trim_copy(v->get_ref<const std::string&>());
    }
  }
  if (info.link.empty()) {
    if (auto link = clean_invite_link(info.code)) {
      info.link = std::move(*link);
      info.code.clear();
    }
  }
  if (const json* stat = member(data, "stat");
      stat != nullptr && stat->is_array() && stat->size() >= 2) {
    if (auto cents = json_i64((*stat)[1])) info.confirmed_commission = format_cents(*cents);
  }
  return info;
}

bool invite_creation_refused(const json& doc) {
  const json* data = member(doc, "data");
  return data != nullptr && !json_truthy(*data);
}

std::optional<std::string> site_url_from_doc(const json& doc) {
  const json* url = member(data_or_doc(doc), "app_url");
  if (url == nullptr || !url->is_string()) url = member(doc, "app_url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  std::string t = trim_copy(url->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<CommissionPage> commission_page_from_doc(const json& doc, std::size_t max_records) {
  const json* list = panel_list(doc);
  if (list == nullptr) return std::nullopt;
  CommissionPage page;
  for (std::size_t i = 0; i < list->size() && i < max_records; ++i) {
    const json& e = (*list)[i];
    CommissionRecord r;
    r.id = json_i64_member(e, "id").value_or(static_cast<std::int64_t>(i));
    r.created_at = panel_seconds(json_i64_member(e, "created_at").value_or(0));
    const json* trade = member(e, "trade_no");
    r.trade_no = trade != nullptr && trade->is_string()
                     ? trim_copy(trade->get_ref<const std::string&>())
                     : std::string();
    if (r.trade_no.empty()) r.trade_no = kUnknown;
    r.cents = json_i64_member(e, "get_amount");
    r.amount = !r.cents ? kUnknown : (*r.cents > 0 ? "+" : "") + format_cents(*r.cents);
    page.records.push_back(std::move(r));
  }
  page.total = json_i64_member(doc, "total");
  if (!page.total) page.total = json_i64_member(data_or_doc(doc), "total");
  return page;
}

Json write_commission_record(const CommissionRecord& r) {
  Json j;
  j["id"] = r.id;
  j["createdAt"] = r.created_at;
  j["tradeNo"] = r.trade_no;
  j["amount"] = r.amount;
  j["cents"] = json_or_null(r.cents);
  return j;
}

}  // namespace larkspan
