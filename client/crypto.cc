#include "client/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace larkspan {
namespace {

constexpr std::size_t kTagSize = 16;

std::string openssl_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<CipherCtx> gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != 16) return error("key length " + std::to_string(key.size()) + " (want 16)");
  if (nonce.size() != 12) {
    return error("nonce length " + std::to_string(nonce.size()) + " (want 12)");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return error(openssl_text("cannot allocate cipher context"));
  const int ok =
      encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes(key), bytes(nonce))
              : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes(key), bytes(nonce));
  if (ok != 1) return error(openssl_text("cipher set-up failed"));
  return ctx;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return error(openssl_text("random generator failed"));
  }
  return out;
}

Result<std::string> aes128gcm_encrypt(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) return error(ctx.error());
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptUpdate(ctx->get(), dst, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return error(openssl_text("encryption failed"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) !=
          1) {
    return error(openssl_text("encryption failed"));
  }
  return out;
}

Result<std::string> aes128gcm_decrypt(std::string_view key, std::string_view nonce,
                                      std::string_view sealed) {
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) return error(ctx.error());
  if (sealed.size() < kTagSize) return error("ciphertext shorter than the tag");
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptUpdate(ctx->get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return error(openssl_text("decryption failed"));
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), dst + len, &fin) != 1) {
    return error(openssl_text("authentication failed"));
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return error("invalid length " + std::to_string(text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (last && c == '=' && k >= 4 - static_cast<int>(pad)) {
        v[k] = 0;
        continue;
      }
      v[k] = base64_value(c);
      if (v[k] < 0) return error("invalid byte at offset " + std::to_string(i + k));
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    if (!last || pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (!last || pad < 1) out += static_cast<char>(n & 255);
    // Bits that the padding says are unused must be zero: a text has one encoding only.
    if (last && ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0))) {
      return error("invalid last symbol");
    }
  }
  return out;
}

}  // namespace larkspan
