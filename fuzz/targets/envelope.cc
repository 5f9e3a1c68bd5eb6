// A panel reply body under an accepted, a refused and a failed status: the envelope, the
// envelope of a call without data, the login data and the panel's error text. Texts made from
// the reply never show the call's secrets; login data always carries a Bearer value.
#include "client/envelope.h"
#include "client/json_util.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

const std::vector<std::string> kSecrets = {"hunter2-Secret", "p@ss \"w\xc3\xb6rd\"/1"};

void check_text(const std::string& text) {
  for (const std::string& secret : kSecrets) {
    fuzz::check(text.find(secret) == std::string::npos, "an error text shows a secret");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text_of(data, size);
  const Redaction redaction{true, kSecrets};
  for (std::uint16_t status : {200, 401, 500}) {
    if (auto doc = parse_envelope(status, body, redaction); !doc) {
      check_text(doc.error().message);
      fuzz::check(status != 401 || doc.error().unauthorized, "a 401 does not ask for a login");
    }
    if (auto posted = parse_post_envelope(status, body, redaction); !posted) {
      check_text(posted.error().message);
    }
    if (auto login = parse_login_response(status, body, redaction); login) {
      fuzz::check(login->auth_data.starts_with("Bearer "), "login data without a Bearer value");
    } else {
      check_text(login.error().text);
      check_text(login.error().api.message);
    }
  }
  if (auto doc = parse_json_document(body))
    check_text(error_message_from_json(doc->value, body, redaction));
  return 0;
}
