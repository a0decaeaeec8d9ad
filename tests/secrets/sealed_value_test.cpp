#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "core/strict_base64.h"
#include "secrets/local_crypto.h"

namespace secrets = tarnlex::secrets;
namespace b64 = tarnlex::core::base64;

namespace {

secrets::MasterKey test_key(std::uint8_t seed) {
    secrets::MasterKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

std::string sealed_body(std::size_t n) {
    std::vector<std::uint8_t> raw(n);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    return std::string(secrets::kPrefix) + b64::encode(raw);
}

}  // namespace

TEST(StrictBase64, AcceptsOnlyTheCanonicalSpelling) {
    struct Case {
        std::string text;
        bool ok;
        std::string decoded;
    };
    std::vector<Case> cases = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"Zg", false, ""},        // padding removed
        {"Zg=", false, ""},       // half the padding
        {"Zh==", false, ""},      // unused low bits set
        {"Zm9=", false, ""},      // unused low bits set
        {"Zm9v\n", false, ""},    // line break
        {" Zm9v", false, ""},     // blank
        {"Zm-v", false, ""},      // URL-safe alphabet
        {"Zg==Zg==", false, ""},  // data after padding
        {"Z===", false, ""},      // too much padding
        {"====", false, ""},
    };
    for (const auto& c : cases) {
        auto got = b64::decode(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(std::string(got->begin(), got->end()), c.decoded) << c.text;
        }
    }
}

TEST(StrictBase64, RoundTripsEveryLengthModThree) {
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<std::uint8_t> raw(n);
        RAND_bytes(raw.data(), static_cast<int>(raw.size()));
        auto text = b64::encode(raw);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = b64::decode(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, raw);
    }
}

TEST(SealedValue, RoundTripsWithTheExactLayout) {
    auto key = test_key(1);
    for (std::string plain : {std::string(), std::string("sk-ant-123"), std::string("密码 ✓ 🔑"), std::string(1000, 'x')}) {
        auto sealed = secrets::encrypt_with_key(plain, key);
        ASSERT_TRUE(sealed) << sealed.error().display();
        EXPECT_TRUE(secrets::is_encrypted(*sealed));
        EXPECT_EQ(sealed->size(), 7 + 4 * ((plain.size() + 28 + 2) / 3));
        auto body = b64::decode(std::string_view(*sealed).substr(7));
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), plain.size() + 28);
        auto opened = secrets::decrypt_with_key(*sealed, key);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(*opened, plain);
    }
    // A fresh nonce every time.
    EXPECT_NE(*secrets::encrypt_with_key("same", key), *secrets::encrypt_with_key("same", key));
}

TEST(SealedValue, IsEncryptedIsExactAndCaseSensitive) {
    EXPECT_TRUE(secrets::is_encrypted("enc:v1:"));
    EXPECT_FALSE(secrets::is_encrypted("ENC:V1:abcd"));
    EXPECT_FALSE(secrets::is_encrypted(" enc:v1:abcd"));
    EXPECT_FALSE(secrets::is_encrypted("enc:v2:abcd"));
}

TEST(SealedValue, DecryptFailuresAndTheirMessages) {
    auto key = test_key(2);
    auto good = *secrets::encrypt_with_key("hello", key);
    auto unpadded = *secrets::encrypt_with_key("hel", key);  // 31 bytes: the body ends in "=="
    ASSERT_TRUE(unpadded.ends_with("=="));
    auto not_utf8 = *secrets::encrypt_with_key("ok\xff", key);
    struct Case {
        std::string name;
        std::string value;
        secrets::MasterKey key;
        std::string message;  // exact, or the prefix when ending in ": "
    };
    std::vector<Case> cases = {
        {"no prefix", "hello", key, "不是加密格式的字符串"},
        {"capital prefix", "ENC:V1:" + good.substr(7), key, "不是加密格式的字符串"},
        {"leading blank", " " + good, key, "不是加密格式的字符串"},
        {"trailing newline", good + "\n", key, "base64 解析失败: "},
        {"padding removed", unpadded.substr(0, unpadded.size() - 2), key, "base64 解析失败: "},
        {"27 bytes", sealed_body(27), key, "密文长度异常"},
        {"empty body", "enc:v1:", key, "密文长度异常"},
        {"28 random bytes", sealed_body(28), key, "解密失败：主密钥不匹配或数据已损坏"},
        {"wrong key", good, test_key(3), "解密失败：主密钥不匹配或数据已损坏"},
        {"plaintext not UTF-8", not_utf8, key, "明文不是合法 UTF-8: "},
    };
    for (const auto& c : cases) {
        auto got = secrets::decrypt_with_key(c.value, c.key);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), tarnlex::AppError::Kind::InvalidInput) << c.name;
        if (c.message.ends_with(": "))
            EXPECT_TRUE(got.error().detail().starts_with(c.message)) << c.name << ": " << got.error().detail();
        else
            EXPECT_EQ(got.error().detail(), c.message) << c.name;
    }
}

TEST(SealedValue, AnyFlippedBitOfNonceCiphertextOrTagIsRefused) {
    auto key = test_key(4);
    auto sealed = *secrets::encrypt_with_key("token", key);
    auto raw = *b64::decode(std::string_view(sealed).substr(7));
    for (std::size_t byte = 0; byte < raw.size(); ++byte) {
        for (int bit : {0, 7}) {
            auto damaged = raw;
            damaged[byte] ^= static_cast<std::uint8_t>(1 << bit);
            auto got = secrets::decrypt_with_key(std::string(secrets::kPrefix) + b64::encode(damaged), key);
            ASSERT_FALSE(got) << byte;
            EXPECT_EQ(got.error().detail(), "解密失败：主密钥不匹配或数据已损坏") << byte;
        }
    }
}
