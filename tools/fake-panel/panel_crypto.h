// The fake panel's side of the encrypted transport, written apart from the client's so that a
// mistake in one cannot hide in both: key derivation, path digest, AES-128-GCM and Base64
// through OpenSSL 3's fetched algorithms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fake_panel {

/// The 16-byte key of a transport password.
std::string derive_key(std::string_view password);

/// "/" + SHA-1 hex of "{full_path}#{password}" (full_path begins with "/api/v1").
std::string digest_path(std::string_view full_path, std::string_view password);

/// Base64 of ciphertext and tag.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext);

/// The plaintext of Base64 ciphertext-and-tag, or none when it does not authenticate.
std::optional<std::string> open(std::string_view key, std::string_view nonce,
                                std::string_view sealed_base64);

std::string to_base64(std::string_view bytes);
std::optional<std::string> from_base64(std::string_view text);

/// 12 random bytes.
std::string fresh_nonce();

}  // namespace fake_panel
