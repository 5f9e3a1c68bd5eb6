#include "panel_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace fake_panel {
namespace {

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] / 16]);
    out.push_back(kDigits[p[i] % 16]);
  }
  return out;
}

// Runs AES-128-GCM one way; on decryption `tag` is checked, on encryption it is filled.
bool gcm(bool encrypt, std::string_view key, std::string_view nonce, std::string_view in,
         std::string& out, unsigned char tag[16]) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t iv_len = nonce.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len),
                         OSSL_PARAM_construct_end()};
  bool ok = EVP_CipherInit_ex2(ctx, cipher, u8(key), u8(nonce), encrypt ? 1 : 0, params) == 1;
  out.assign(in.size(), '\0');
  int len = 0;
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u8(in),
                              static_cast<int>(in.size())) == 1;
  if (ok && !encrypt) {
    OSSL_PARAM set[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                        OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_set_params(ctx, set) == 1;
  }
  unsigned char rest[32];
  int rest_len = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, rest, &rest_len) == 1;
  if (ok && encrypt) {
    OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                        OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_get_params(ctx, get) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

}  // namespace

std::string derive_key(std::string_view password) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  unsigned int rounds = 10000;
  std::string pw(password);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pw.data(), pw.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pw.data(), pw.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  // Two 16-byte halves of one 32-byte block: the key is the first half.
  unsigned char out[32];
  const int ok = EVP_KDF_derive(ctx, out, sizeof out, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) throw std::runtime_error("fake panel: PBKDF2 failed");
  return std::string(reinterpret_cast<char*>(out), 16);
}

std::string digest_path(std::string_view full_path, std::string_view password) {
  const std::string input = std::string(full_path) + "#" + std::string(password);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return "/" + hex(out, n);
}

std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  std::string out;
  unsigned char tag[16];
  if (!gcm(true, key, nonce, plaintext, out, tag)) throw std::runtime_error("fake panel: seal");
  out.append(reinterpret_cast<char*>(tag), 16);
  return to_base64(out);
}

std::optional<std::string> open(std::string_view key, std::string_view nonce,
                                std::string_view sealed_base64) {
  auto raw = from_base64(sealed_base64);
  if (!raw || raw->size() < 16) return std::nullopt;
  unsigned char tag[16];
  std::copy(raw->end() - 16, raw->end(), tag);
  std::string out;
  if (!gcm(false, key, nonce, std::string_view(*raw).substr(0, raw->size() - 16), out, tag)) {
    return std::nullopt;
  }
  return out;
}

std::string to_base64(std::string_view bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), u8(bytes), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), u8(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

std::string fresh_nonce() {
  unsigned char n[12];
  if (RAND_bytes(n, sizeof n) != 1) throw std::runtime_error("fake panel: RAND_bytes");
  return std::string(reinterpret_cast<char*>(n), sizeof n);
}

}  // namespace fake_panel
