// The decoder of the encrypted panel transport. The input is taken as an encrypted reply's
// body, as its nonce header, and as a plaintext that is sealed and must come back unchanged
// (then read as an envelope); strict Base64 must give back exactly the text it decoded.
#include "client/crypto.h"
#include "client/envelope.h"
#include "client/security.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

const std::string kNonce = "fuzz-nonce12";

const SecurityConfig& config() {
  static const SecurityConfig c = derive_security_config("fuzz-transport-password", true);
  return c;
}

http::Response encrypted_reply(std::string salt, std::string body) {
  return http::Response{
      200, {{"x-encrypt-response", "1"}, {"x-salt", std::move(salt)}}, std::move(body)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::text_of(data, size));
  const std::optional<SecurityConfig> cfg = config();

  if (auto decoded = base64_decode(input)) {
    fuzz::check(base64_encode(*decoded) == input,
                "strict Base64 accepts a text it would not write");
  }

  (void)decrypt_response(encrypted_reply(base64_encode(kNonce), input), cfg);
  (void)decrypt_response(encrypted_reply(input, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), cfg);
  (void)decrypt_response(encrypted_reply(input, input), std::nullopt);

  auto plain = decrypt_response(http::Response{200, {{"x-encrypt-response", "0"}}, input}, cfg);
  fuzz::check(plain.ok() && plain->body == input, "an unmarked reply is not passed on as it came");

  auto sealed = aes128gcm_encrypt(cfg->key, kNonce, input);
  fuzz::check(sealed.ok(), "sealing failed");
  auto opened =
      decrypt_response(encrypted_reply(base64_encode(kNonce), base64_encode(*sealed)), cfg);
  fuzz::check(opened.ok() && opened->body == input,
              "a sealed reply does not open to its plaintext");
  (void)parse_envelope(opened->status, opened->body);
  return 0;
}
