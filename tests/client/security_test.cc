#include "client/security.h"

#include <gtest/gtest.h>

#include <map>

#include "client/crypto.h"
#include "support/app_fixture.h"
#include "support/crypto_vector.h"

namespace larkspan {
namespace {

using namespace testing_support;

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Crypto, FixedVectorPinsKeyDigestAndCiphertext) {
  const SecurityConfig c = derive_security_config(kVectorPassword, true);
  EXPECT_EQ(hex(c.key), kVectorKeyHex);
  EXPECT_EQ(obfuscated_path(c, "/passport/auth/login"), kVectorLoginDigest);
  EXPECT_EQ(obfuscated_path(c, "/api/v1/passport/auth/login"), kVectorLoginDigest);
  EXPECT_EQ(obfuscated_path(c, "/user/plan/fetch"), kVectorPlanDigest);
  auto nonce = base64_decode(kVectorNonceBase64);
  ASSERT_TRUE(nonce.ok());
  auto sealed = aes128gcm_encrypt(c.key, *nonce, kVectorPlaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(base64_encode(*sealed), kVectorSealedBase64);
  auto opened = aes128gcm_decrypt(c.key, *nonce, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, kVectorPlaintext);
}

TEST(Crypto, PublishedGcmVectorAndTampering) {
  // The zero key, zero nonce and one zero block of the original GCM paper (test case 2).
  const std::string key(16, '\0'), nonce(12, '\0'), plain(16, '\0');
  auto sealed = aes128gcm_encrypt(key, nonce, plain);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  std::string altered = *sealed;
  altered[3] ^= 1;
  EXPECT_FALSE(aes128gcm_decrypt(key, nonce, altered).ok());
  EXPECT_FALSE(aes128gcm_decrypt(std::string(16, '\1'), nonce, *sealed).ok());
  EXPECT_FALSE(aes128gcm_decrypt(key, nonce, "short").ok());
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, Base64IsStrict) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(unhex("fbff")), "+/8=");
  for (const char* good : {"", "Zg==", "Zm8=", "Zm9v", "+/8="}) {
    auto d = base64_decode(good);
    ASSERT_TRUE(d.ok()) << good;
    EXPECT_EQ(base64_encode(*d), good);
  }
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-_", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

Settings settings_with_env(std::map<std::string, std::string> vars) {
  Settings s = test_settings();
  s.BUILTIN_TRANSPORT_PASSWORD = kVectorPassword;
  s.environment = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(SecurityConfig, WhenTheEncryptedFormApplies) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* base;
    bool encrypted;
    std::string password;
    bool encrypt_response;
  };
  const Case cases[] = {
      {{}, "https://other.test/api/v1", false, "", false},
      {{}, "https://main.invalid/api/v1", true, kVectorPassword, true},
      {{}, "http://alt.invalid/api/v1", true, kVectorPassword, true},
      {{{"LARKSPAN_ENCRYPT_RESPONSE", "0"}},
       "https://main.invalid/api/v1",
       true,
       kVectorPassword,
       true},
      {{{"LARKSPAN_SEC_PASSWORD", "   "}}, "https://main.invalid/api/v1", false, "", false},
      {{{"LARKSPAN_SEC_PASSWORD", " pw "}}, "https://other.test/api/v1", true, "pw", true},
      {{{"LARKSPAN_SEC_PASSWORD", "pw"}, {"LARKSPAN_ENCRYPT_RESPONSE", "FALSE"}},
       "https://x.test/api/v1",
       true,
       "pw",
       false},
      {{{"LARKSPAN_SEC_PASSWORD", "pw"}, {"LARKSPAN_ENCRYPT_RESPONSE", "0"}},
       "https://x.test/api/v1",
       true,
       "pw",
       false},
      {{{"LARKSPAN_SEC_PASSWORD", "pw"}, {"LARKSPAN_ENCRYPT_RESPONSE", " 0"}},
       "https://x.test/api/v1",
       true,
       "pw",
       true},
      {{{"LARKSPAN_SEC_PASSWORD", "pw"}, {"LARKSPAN_ENCRYPT_RESPONSE", "off"}},
       "https://x.test/api/v1",
       true,
       "pw",
       true},
      {{{"LARKSPAN_SEC_PASSWORD", "pw"}, {"LARKSPAN_ENCRYPT_RESPONSE", ""}},
       "https://x.test/api/v1",
       true,
       "pw",
       true},
      {{{"LARKSPAN_SEC_PASSWORD", "\xff"}}, "https://other.test/api/v1", false, "", false},
  };
  for (const Case& c : cases) {
    auto cfg = load_security_config(settings_with_env(c.env), c.base);
    ASSERT_EQ(cfg.has_value(), c.encrypted) << c.base;
    if (!cfg) continue;
    EXPECT_EQ(cfg->password, c.password) << c.base;
    EXPECT_EQ(cfg->encrypt_response, c.encrypt_response) << c.base;
  }
}

TEST(EncryptedRequest, ShapeOfGetAndPost) {
  const SecurityConfig c = derive_security_config(kVectorPassword, false);
  auto get = build_encrypted_get(c, "https://p.test:8443/api/v1", "/user/plan/fetch", std::nullopt);
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->url, std::string("https://p.test:8443") + kVectorPlanDigest);
  EXPECT_EQ(get->salt.size(), 16u);
  EXPECT_EQ(get->salt.find('='), std::string::npos);
  EXPECT_FALSE(get->body);
  EXPECT_EQ(get->content_type, "application/json");
  EXPECT_FALSE(get->origin_content_type);
  EXPECT_FALSE(get->encrypt_response);

  auto q = build_encrypted_get(c, "https://p.test/api/v1", "/user/notice/fetch",
                               std::string_view("current=1"));
  ASSERT_TRUE(q.ok());
  const auto at = q->url.find("?q=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(q->url.find_first_of("+/=", at + 3), std::string::npos);

  auto post = build_encrypted_post(c, "https://p.test/api/v1", "/passport/auth/login", "{}");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(post->origin_content_type, "application/json");
  auto nonce = base64_decode(post->salt);
  auto sealed = base64_decode(*post->body);
  ASSERT_TRUE(nonce.ok() && sealed.ok());
  EXPECT_EQ(*aes128gcm_decrypt(c.key, *nonce, *sealed), "{}");

  auto bad = build_encrypted_post(c, "not a base", "/x", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ClientError::Kind::InvalidApiBase);
}

http::Response encrypted_reply(const SecurityConfig& c, std::string mark, std::string salt,
                               std::string body) {
  http::Response r;
  r.status = 200;
  if (!mark.empty()) r.headers.push_back({"X-Encrypt-Response", mark});
  if (!salt.empty()) r.headers.push_back({"x-salt", salt});
  r.body = std::move(body);
  (void)c;
  return r;
}

TEST(DecryptResponse, MarkedUnmarkedAndBroken) {
  const SecurityConfig c = derive_security_config(kVectorPassword, true);
  const std::string salt = kVectorNonceBase64;
  const std::string body = std::string("  ") + kVectorSealedBase64 + "\n";
  struct Case {
    std::string mark, salt, body;
    bool with_config;
    std::string want_body;   // on success
    std::string want_error;  // prefix of the Network text
  };
  const Case cases[] = {
      {"1", salt, body, true, kVectorPlaintext, ""},
      {"TRUE", salt, body, true, kVectorPlaintext, ""},
      {"yes", salt, body, true, body, ""},
      {"", "", "{\"a\":1}", true, "{\"a\":1}", ""},
      {"1", salt, body, false, "", "收到加密响应但未配置 SEC_PASSWORD"},
      {"1", "", body, true, "", "加密响应缺少 x-salt"},
      {"1", "AAECAwQFBgcICQoLDA0ODw==", body, true, "", "x-salt length 16 (want 12)"},
      {"1", "%%%", body, true, "", "x-salt base64: "},
      {"1", salt, "not base64!", true, "", "encrypted response base64: "},
      {"1", salt, "", true, "", "AES decrypt: "},
      {"1", salt, "AAAA" + std::string(kVectorSealedBase64).substr(4), true, "", "AES decrypt: "},
  };
  for (const Case& k : cases) {
    auto r = decrypt_response(encrypted_reply(c, k.mark, k.salt, k.body),
                              k.with_config ? std::optional(c) : std::nullopt);
    if (k.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << k.mark << " " << r.error().text;
      EXPECT_EQ(r->body, k.want_body);
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r.ok()) << k.want_error;
      EXPECT_EQ(r.error().kind, ClientError::Kind::Network);
      EXPECT_TRUE(r.error().text.starts_with(k.want_error)) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace larkspan
