#include "client/checkout.h"

#include <algorithm>
#include <vector>

#include "client/shop_values.h"
#include "client/text.h"

namespace larkspan {
namespace {

bool has_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || unicode_space_at(s, i) != 0) return true;
  }
  return false;
}

// How many JSON documents held as text inside one another are read. Gateways wrap their answer
// once; each level costs a parse and a copy of nearly the whole body (escaping with \u forms
// grows a chain only quadratically), so the chain is cut off early.
constexpr int kMaxTextDocuments = 4;

std::optional<CheckoutTarget> find_payment_link_at(const nlohmann::json& body, int text_depth) {
  if (auto type = read_checkout_type(body)) return CheckoutTarget{*type, read_checkout_link(body)};
  if (!body.is_object() || !body.contains("data")) return std::nullopt;
  const nlohmann::json& data = body["data"];
  if (auto type = read_checkout_type(data)) return CheckoutTarget{*type, read_checkout_link(data)};
  if (data.is_string()) {
    const std::string& text = data.get_ref<const std::string&>();
    if (text_depth < kMaxTextDocuments) {
      const auto inner = nlohmann::json::parse(text, nullptr, false);
      if (!inner.is_discarded()) {
        if (auto target = find_payment_link_at(inner, text_depth + 1)) return target;
      }
    }
    if (is_http_url(text)) return CheckoutTarget{1, trim_copy(text)};
    return std::nullopt;
  }
  const nlohmann::json& inner = json_member(data, "data");
  if (inner.is_object()) {
    if (auto type = read_checkout_type(inner)) {
      return CheckoutTarget{*type, read_checkout_link(inner)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_checkout_type(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  if (auto t = json_int_rounded(json_member(v, "type"))) return t;
  return json_int_rounded(json_member(v, "checkout_type"));
}

std::optional<std::string> pick_link_field(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"url", "pay_url", "payUrl", "link"}) {
    const nlohmann::json& field = json_member(v, key);
    if (field.is_string() && !is_blank(field.get_ref<const std::string&>())) {
      return trim_copy(field.get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

std::string read_checkout_link(const nlohmann::json& v) {
  const nlohmann::json& data = json_member(v, "data");
  if (data.is_boolean()) return "";
  if (data.is_number()) return json_number_text(data).value_or("");
  if (data.is_string()) return trim_copy(data.get_ref<const std::string&>());
  if (data.is_object()) return pick_link_field(data).value_or("");
  return pick_link_field(v).value_or("");
}

std::optional<CheckoutTarget> find_payment_link(const nlohmann::json& body) {
  return find_payment_link_at(body, 0);
}

std::optional<std::string> find_http_url(const nlohmann::json& v) {
  // Values still to visit, the next one last; children are pushed in reverse so they come
  // off in their own order.
  std::vector<const nlohmann::json*> pending = {&v};
  while (!pending.empty()) {
    const nlohmann::json* top = pending.back();
    pending.pop_back();
    if (top->is_string()) {
      if (is_http_url(top->get_ref<const std::string&>())) {
        return trim_copy(top->get_ref<const std::string&>());
      }
    } else if (top->is_array() || top->is_object()) {
      // nlohmann::json keeps object members sorted by key.
      const std::size_t first = pending.size();
      for (const auto& child : *top) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  return std::nullopt;
}

bool is_http_url(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

std::optional<std::string_view> checkout_kind(std::int64_t type) {
  switch (type) {
    case -1:
      return "poll";
    case 0:
      return "qr";
    case 1:
      return "browser";
    default:
      return std::nullopt;
  }
}

bool is_openable_web_link(std::string_view link) {
  return (link.starts_with("https://") || link.starts_with("http://")) &&
         !has_space_or_control(link);
}

}  // namespace larkspan
