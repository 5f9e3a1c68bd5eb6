#include "client/api_base.h"

#include "client/text.h"

namespace larkspan {
namespace {

constexpr std::string_view kApiPath = "/api/v1";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string, ClientError> validate_api_base(std::string_view text) {
  const std::string_view s = strip_trailing_slashes(trim(text));
  if (s.find_first_of("\t #?@") != std::string_view::npos) return ClientError::invalid_api_base();
  std::string_view rest;
  if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else {
    return ClientError::invalid_api_base();
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || rest.substr(slash + 1) != "api/v1") {
    return ClientError::invalid_api_base();
  }
  return std::string(s);
}

Result<std::string, ClientError> normalize_api_base(std::string_view text) {
  std::string s(strip_trailing_slashes(trim(text)));
  if (s.empty()) return ClientError::invalid_api_base();
  if (!s.ends_with(kApiPath)) s += kApiPath;
  return validate_api_base(s);
}

Result<std::string, ClientError> api_origin(std::string_view base) {
  std::string_view scheme;
  std::string_view rest;
  if (base.size() > 7 && base.starts_with("https://")) {
    scheme = "https", rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    scheme = "http", rest = base.substr(7);
  } else {
    return ClientError::invalid_api_base();
  }
  if (rest.size() < kApiPath.size() || !rest.ends_with(kApiPath)) {
    return ClientError::invalid_api_base();
  }
  const std::string_view host = rest.substr(0, rest.size() - kApiPath.size());
  if (host.empty() || host.find('/') != std::string_view::npos) {
    return ClientError::invalid_api_base();
  }
  return std::string(scheme) + "://" + std::string(host);
}

std::vector<std::string> next_api_base(const std::vector<std::string>& origins,
                                       std::string_view current_origin) {
  std::vector<std::string> out;
  for (const std::string& origin : origins) {
    if (strip_trailing_slashes(origin) == current_origin) continue;
    if (auto base = normalize_api_base(origin)) out.push_back(std::move(*base));
  }
  return out;
}

}  // namespace larkspan
