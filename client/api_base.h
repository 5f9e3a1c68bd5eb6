// The API base: the one text every panel call is addressed relative to, always of the form
// scheme "://" host "/api/v1".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// Trims, strips trailing "/", appends "/api/v1" when missing, then validates.
Result<std::string, ClientError> normalize_api_base(std::string_view text);

/// The text without surrounding white space and trailing "/", when it is a valid API base.
Result<std::string, ClientError> validate_api_base(std::string_view text);

/// The base without its final "/api/v1": scheme "://" host. No trimming.
Result<std::string, ClientError> api_origin(std::string_view base);

/// The normalised base of every origin of the list that differs from current_origin, in order.
std::vector<std::string> next_api_base(const std::vector<std::string>& origins,
                                       std::string_view current_origin);

}  // namespace larkspan
