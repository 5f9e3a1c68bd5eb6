// One fixed vector of the encrypted transport, computed with Python's hashlib and the
// cryptography package (not with this program): it pins the key derivation, the path digest
// and a ciphertext for both the client's and the fake panel's side.
#pragma once

namespace testing_support {

inline constexpr const char* kVectorPassword = "5f3a9c1e";
/// PBKDF2-HMAC-SHA256(password, salt = password, 10000 rounds), first 16 bytes, hex.
inline constexpr const char* kVectorKeyHex = "a355bcc3364c753e3208902869030f4b";
/// SHA-1 of "/api/v1/passport/auth/login#5f3a9c1e".
inline constexpr const char* kVectorLoginDigest = "/d66cf0c8475426ca570176565c5aa1c561fd607f";
/// SHA-1 of "/api/v1/user/plan/fetch#5f3a9c1e".
inline constexpr const char* kVectorPlanDigest = "/a87440d2bc5e23cd95bab8a6080e19109db1dcb0";
/// Nonce 00 01 … 0b as Base64, the plaintext, and AES-128-GCM ciphertext + tag as Base64.
inline constexpr const char* kVectorNonceBase64 = "AAECAwQFBgcICQoL";
inline constexpr const char* kVectorPlaintext = R"({"email":"a@b.c"})";
inline constexpr const char* kVectorSealedBase64 = "6Xibsj9L1Lln0cmQwjlrZdLXs++lIKjLwkb9eUK4cYVd";

}  // namespace testing_support
