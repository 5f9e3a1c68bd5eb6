// The cryptographic primitives of the encrypted panel transport, on OpenSSL: PBKDF2-HMAC-
// SHA256, SHA-1, AES-128-GCM with a 12-byte nonce and a 16-byte tag, a strong random source and
// a strict standard Base64. Byte strings are std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/result.h"

namespace larkspan {

/// PBKDF2 with HMAC-SHA256: `length` bytes derived from the password and salt.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length);

/// The SHA-1 digest of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

/// `n` bytes from the system's cryptographically strong generator; fails with the library's
/// text when it cannot deliver.
Result<std::string> random_bytes(std::size_t n);

/// AES-128-GCM without associated data: the ciphertext followed by the 16-byte tag. The key
/// must be 16 bytes and the nonce 12 bytes; failures carry the library's text.
Result<std::string> aes128gcm_encrypt(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext);

/// The plaintext of ciphertext-and-tag; fails when the tag does not match (wrong key, altered
/// data) or the input is shorter than a tag.
Result<std::string> aes128gcm_decrypt(std::string_view key, std::string_view nonce,
                                      std::string_view sealed);

/// Standard Base64 (A–Z, a–z, 0–9, "+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);

/// Decodes standard padded Base64 strictly: no white space, no missing or extra padding, no
/// other alphabet, no stray bits in the last character.
Result<std::string> base64_decode(std::string_view text);

}  // namespace larkspan
