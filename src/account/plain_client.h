// The HTTP client of the API line race and of the update check: the program's user agent, the
// environment's proxy, TLS verified against the system store or the configured CA file, and a
// time-out set by each request. It is separate from the panel client on purpose: no panel
// headers, no encryption, no session.
#pragma once

#include <chrono>
#include <string>

#include "client/http.h"
#include "client/result.h"
#include "client/settings.h"

namespace larkspan {

/// What every request of one client shares. Cheap to copy into tasks.
struct PlainClient {
  std::string user_agent;
  std::string ca_file;
};

/// The client for these settings. Fails with the reason when the configured CA file cannot be
/// read, since no TLS request could succeed with it.
Result<PlainClient> build_plain_client(const Settings& settings);

/// GET with Accept: application/json; `timeout` bounds the whole exchange.
Result<http::Response, http::Error> get_json(const PlainClient& client, const std::string& url,
                                             std::chrono::milliseconds timeout);

}  // namespace larkspan
