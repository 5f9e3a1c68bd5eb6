// The encrypted form of the panel transport: when it applies, the key, the digest paths, the
// encrypted requests and the reading of encrypted replies. Both sides of the wire compute the
// same key (PBKDF2-HMAC-SHA256 of the password salted with itself, 10,000 rounds, 16 bytes),
// path digest (SHA-1 of "/api/v1{path}#{password}") and AES-128-GCM ciphertext (12-byte nonce
// sent as "x-salt", 16-byte tag after the ciphertext, no associated data, standard Base64).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/envelope.h"
#include "client/errors.h"
#include "client/http.h"
#include "client/result.h"
#include "client/settings.h"

namespace larkspan {

struct SecurityConfig {
  /// The trimmed password in use.
  std::string password;
  /// The AES-128 key derived from it (16 bytes).
  std::string key;
  /// Ask the panel to encrypt its reply ("x-encrypt-response: 1").
  bool encrypt_response = true;
};

/// The encrypted form for this API base, or none for the plain form. LARKSPAN_SEC_PASSWORD
/// (trimmed, not blank) applies to every base and LARKSPAN_ENCRYPT_RESPONSE ("0" or "false" in
/// any case) can turn reply encryption off; when it is unset the service's own hosts use the
/// built-in transport password with encrypted replies. Read anew on every call.
std::optional<SecurityConfig> load_security_config(const Settings& settings,
                                                   std::string_view api_base);

/// Derives the key of a password.
SecurityConfig derive_security_config(std::string_view password, bool encrypt_response);

/// "/" and the 40-digit SHA-1 of the full path ("/api/v1" prefixed unless present), "#" and
/// the password. The path must begin with "/".
std::string obfuscated_path(const SecurityConfig& config, std::string_view path);

/// An encrypted request as the senders put it on the wire.
struct EncryptedRequest {
  std::string url;
  /// Base64 of the 12-byte nonce, sent as "x-salt".
  std::string salt;
  /// Base64 of ciphertext and tag (POST only).
  std::optional<std::string> body;
  std::string content_type;
  /// Sent as "x-origin-content-type" (POST only).
  std::optional<std::string> origin_content_type;
  bool encrypt_response = true;
};

/// A GET to the digest path; a given query travels encrypted as the one parameter "q".
Result<EncryptedRequest, ClientError> build_encrypted_get(const SecurityConfig& config,
                                                          std::string_view api_base,
                                                          std::string_view path,
                                                          std::optional<std::string_view> query);

/// A POST of the encrypted JSON body to the digest path.
Result<EncryptedRequest, ClientError> build_encrypted_post(const SecurityConfig& config,
                                                           std::string_view api_base,
                                                           std::string_view path,
                                                           std::string_view body);

/// The status and plaintext of a reply. A reply marked "x-encrypt-response" ("1" or "true" in
/// any case) is decrypted with its "x-salt" nonce; an unmarked one is returned as it came.
Result<RawResponse, ClientError> decrypt_response(const http::Response& reply,
                                                  const std::optional<SecurityConfig>& config);

}  // namespace larkspan
