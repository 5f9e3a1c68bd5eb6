// The answer of a checkout, whose shape differs between panel installations and payment
// gateways, reduced to what the page can act on: a type (-1 wait for the order status, 0 show
// a payload, 1 open a cashier page) and a link or payload. Also the check a payment link must
// pass before it is handed to the system. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

/// A checkout type and its link or payload (possibly empty).
struct CheckoutTarget {
  std::int64_t type = 0;
  std::string link;

  bool operator==(const CheckoutTarget&) const = default;
};

/// The type and link of a checkout reply (the whole document): from the document itself, from
/// its "data" object, from a JSON document held as text in "data" (or a bare http(s) address
/// there, type 1), or from the object "data"."data". The first place with a type wins; none
/// when no place has one. Documents held as text are read four levels deep at most.
std::optional<CheckoutTarget> find_payment_link(const nlohmann::json& body);

/// The "type" of an object, else its "checkout_type", each read as a rounded number.
std::optional<std::int64_t> read_checkout_type(const nlohmann::json& v);

/// The link of an object with a type: its "data" as a trimmed text or a number's text, a link
/// field of a "data" object, or, when "data" is null, an array or missing, a link field of the
/// object itself. Empty when there is none (a boolean "data" among them).
std::string read_checkout_link(const nlohmann::json& v);

/// The first of "url", "pay_url", "payUrl" and "link" that is a non-blank text, trimmed.
std::optional<std::string> pick_link_field(const nlohmann::json& v);

/// The first text anywhere in the value that is_http_url accepts, trimmed: depth first, array
/// elements in order, object members in ascending byte order of their keys. Iterative, so any
/// nesting depth is safe.
std::optional<std::string> find_http_url(const nlohmann::json& v);

/// True when the trimmed text begins with "https://" or "http://" in any ASCII case.
bool is_http_url(std::string_view text);

/// "poll" for -1, "qr" for 0, "browser" for 1; none for every other type.
std::optional<std::string_view> checkout_kind(std::int64_t type);

/// True for a link that may be handed to the system's opener: it begins with "https://" or
/// "http://" exactly (lower case) and holds no white space and no control character, so it
/// can only be read as one web address.
bool is_openable_web_link(std::string_view link);

}  // namespace larkspan
