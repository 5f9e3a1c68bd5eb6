#include "panel_crypto.h"

#include <gtest/gtest.h>

#include "support/crypto_vector.h"

namespace fake_panel {
namespace {

using namespace testing_support;

TEST(FakePanelCrypto, MatchesTheFixedVector) {
  const std::string key = derive_key(kVectorPassword);
  std::string key_hex;
  for (unsigned char c : key) {
    static const char kDigits[] = "0123456789abcdef";
    key_hex += kDigits[c >> 4];
    key_hex += kDigits[c & 15];
  }
  EXPECT_EQ(key_hex, kVectorKeyHex);
  EXPECT_EQ(digest_path("/api/v1/passport/auth/login", kVectorPassword), kVectorLoginDigest);
  const auto nonce = from_base64(kVectorNonceBase64);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(seal(key, *nonce, kVectorPlaintext), kVectorSealedBase64);
  EXPECT_EQ(open(key, *nonce, kVectorSealedBase64), kVectorPlaintext);
  EXPECT_FALSE(open(derive_key("other"), *nonce, kVectorSealedBase64));
}

}  // namespace
}  // namespace fake_panel
