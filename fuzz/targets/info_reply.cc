// The panel's subscription record (GET /user/getSubscribe) as the client reads it from a real
// reply: a record always has a subscription URL, and no error text shows the credentials.
#include "client/subscription.h"
#include "fuzz_support.h"
#include "loopback.h"

using namespace larkspan;

namespace {

const SessionCredentials kCredentials{"Bearer fuzzAuthValue0123456789", "fuzzTokenValue0123456789"};

void check_text(const std::string& text) {
  for (std::string_view secret : {"fuzzAuthValue0123456789", "fuzzTokenValue0123456789"}) {
    fuzz::check(text.find(secret) == std::string::npos, "an error text shows a credential");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Settings settings = builtin_settings();
  fuzz::Loopback& server = fuzz::Loopback::instance();
  for (std::uint16_t status : {200, 401}) {
    server.reply(status, fuzz::text_of(data, size));
    auto info = fetch_subscribe_info(settings, server.url("/api/v1"), kCredentials, std::nullopt);
    if (info) {
      fuzz::check(status == 200 && !info->subscribe_url.empty(), "a record without its URL");
    } else {
      fuzz::check(info.error().kind != ClientError::Kind::Network, "the loopback reply was lost");
      check_text(info.error().text);
      check_text(info.error().api.message);
    }
  }
  return 0;
}
