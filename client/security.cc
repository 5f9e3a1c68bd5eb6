#include "client/security.h"

#include <stdexcept>

#include "client/api_base.h"
#include "client/crypto.h"
#include "client/panel.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr int kKeyRounds = 10000;
constexpr std::size_t kNonceSize = 12;

bool is_visible_ascii(std::string_view s, bool allow_tab) {
  for (unsigned char c : s) {
    if ((c < 0x20 || c > 0x7E) && !(allow_tab && c == '\t')) return false;
  }
  return true;
}

std::optional<std::string> valid_env(const Settings& settings, const char* name) {
  auto v = settings.environment(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

struct Sealed {
  std::string salt;
  std::string base64;
};

// Draws a nonce and, when there is a plaintext, encrypts it under that nonce.
Result<Sealed, ClientError> seal(const SecurityConfig& config,
                                 std::optional<std::string_view> plaintext) {
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return ClientError::network("AES nonce: " + nonce.error());
  Sealed out{base64_encode(*nonce), {}};
  if (!plaintext) return out;
  if (config.key.size() != 16) return ClientError::network("AES key: invalid key length");
  auto sealed = aes128gcm_encrypt(config.key, *nonce, *plaintext);
  if (!sealed) return ClientError::network("AES encrypt: " + sealed.error());
  out.base64 = base64_encode(*sealed);
  return out;
}

}  // namespace

std::optional<SecurityConfig> load_security_config(const Settings& settings,
                                                   std::string_view api_base) {
  if (auto password = valid_env(settings, "LARKSPAN_SEC_PASSWORD")) {
    const std::string_view trimmed = trim(*password);
    if (trimmed.empty()) return std::nullopt;
    bool encrypt = true;
    if (auto flag = valid_env(settings, "LARKSPAN_ENCRYPT_RESPONSE")) {
      encrypt = !(*flag == "0" || ascii_lower(*flag) == "false");
    }
    return derive_security_config(trimmed, encrypt);
  }
  for (const std::string& origin : settings.BUILTIN_ORIGINS) {
    const auto pos = origin.find("://");
    if (pos == std::string::npos) continue;
    const std::string needle = "://" + origin.substr(pos + 3) + "/";
    if (api_base.find(needle) != std::string_view::npos) {
      return derive_security_config(settings.BUILTIN_TRANSPORT_PASSWORD, true);
    }
  }
  return std::nullopt;
}

SecurityConfig derive_security_config(std::string_view password, bool encrypt_response) {
  return SecurityConfig{std::string(password), pbkdf2_sha256(password, password, kKeyRounds, 16),
                        encrypt_response};
}

std::string obfuscated_path(const SecurityConfig& config, std::string_view path) {
  if (!path.starts_with("/")) throw std::logic_error("path must be absolute");
  std::string full =
      path.starts_with("/api/v1") ? std::string(path) : "/api/v1" + std::string(path);
  return "/" + sha1_hex(full + "#" + config.password);
}

Result<EncryptedRequest, ClientError> build_encrypted_get(const SecurityConfig& config,
                                                          std::string_view api_base,
                                                          std::string_view path,
                                                          std::optional<std::string_view> query) {
  auto origin = api_origin(api_base);
  if (!origin) return origin.error();
  std::string url = *origin + obfuscated_path(config, path);
  auto sealed = seal(config, query);
  if (!sealed) return sealed.error();
  if (query) url += "?q=" + url_encode(sealed->base64);
  return EncryptedRequest{std::move(url),     sealed->salt, std::nullopt,
                          "application/json", std::nullopt, config.encrypt_response};
}

Result<EncryptedRequest, ClientError> build_encrypted_post(const SecurityConfig& config,
                                                           std::string_view api_base,
                                                           std::string_view path,
                                                           std::string_view body) {
  auto origin = api_origin(api_base);
  if (!origin) return origin.error();
  std::string url = *origin + obfuscated_path(config, path);
  auto sealed = seal(config, body);
  if (!sealed) return sealed.error();
  return EncryptedRequest{std::move(url),     sealed->salt,
                          sealed->base64,     "text/plain; charset=utf-8",
                          "application/json", config.encrypt_response};
}

Result<RawResponse, ClientError> decrypt_response(const http::Response& reply,
                                                  const std::optional<SecurityConfig>& config) {
  const auto mark = reply.header("x-encrypt-response");
  const bool marked =
      mark && is_visible_ascii(*mark, false) && (*mark == "1" || ascii_lower(*mark) == "true");
  auto salt = reply.header("x-salt");
  if (salt && !is_visible_ascii(*salt, true)) salt.reset();
  if (!marked) return RawResponse{reply.status, reply.body};
  if (!config) return ClientError::network("收到加密响应但未配置 SEC_PASSWORD");
  if (!salt) return ClientError::network("加密响应缺少 x-salt");
  auto nonce = base64_decode(trim(*salt));
  if (!nonce) return ClientError::network("x-salt base64: " + nonce.error());
  if (nonce->size() != kNonceSize) {
    return ClientError::network("x-salt length " + std::to_string(nonce->size()) + " (want 12)");
  }
  if (config->key.size() != 16) return ClientError::network("AES key: invalid key length");
  const std::string_view text = is_valid_utf8(reply.body) ? std::string_view(reply.body) : "";
  auto sealed = base64_decode(trim(text));
  if (!sealed) return ClientError::network("encrypted response base64: " + sealed.error());
  auto plain = aes128gcm_decrypt(config->key, *nonce, *sealed);
  if (!plain) return ClientError::network("AES decrypt: " + plain.error());
  return RawResponse{reply.status, std::move(*plain)};
}

}  // namespace larkspan
