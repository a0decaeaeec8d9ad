// The password envelope: round trips, the order of the checks when opening, and interoperability
// with an independent implementation (python3 cryptography + argon2-cffi).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "sync/envelope.h"
#include "sync/fixture.h"
#include "sync/limits.h"
#include "support/paths.h"

namespace tarnlex::sync {
namespace {

// Carries line breaks, Chinese text and a check mark, so comparing it after opening covers
// multi-byte UTF-8 as well as layout. It has no encryption marker, which lets the plain-text test
// use it too.
const std::string kPlain = "{\n  \"manifest\": {\n    \"note\": \"同步 ✓\"\n  }\n}";

// Returns the envelope with one member changed. Assigning to a key that exists keeps its place
// among the others; a key that doesn't exist would be appended at the end.
std::string field_replaced(const std::string& envelope, const std::string& key, nlohmann::json value) {
    auto doc = core::parse_ordered_json_or_throw(envelope);
    doc[key] = std::move(value);
    return core::dump_json(doc, 2);
}

// Opens a text that must fail and returns the error in its serialized form, code and message
// together. The default password is the one most tests here seal with; pass std::nullopt for none.
// Should the text open after all, the failure is recorded and "" comes back, so the caller's
// comparison fails too.
std::string open_error(const std::string& text, std::optional<std::string> password = "pw") {
    auto opened = open_sync_file(text, password);
    EXPECT_FALSE(opened);
    return opened ? "" : core::CommandError::serialize(opened.error());
}

// Runs the fixture script with the mode and password as arguments and the text on stdin, for two
// minutes at most. If the process can't be run, the failure is recorded and an empty result is
// returned, so callers check the exit code before they use the output.
core::RunOutput python(const std::string& mode, const std::string& password, const std::string& input) {
    core::Command cmd{testing::kPython, {::tarnlex::testing::fixtures_dir().string() + "/sync/envelope.py", mode, password}};
    cmd.stdin_data = input;
    auto run = core::run_hidden(cmd, std::chrono::minutes(2));
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run ? *run : core::RunOutput{};
}

TEST(SyncEnvelope, RoundTripsAndRefusesAWrongPasswordOrAnyChange) {
    const auto sealed = encrypt_export(kPlain, "correct horse");
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_TRUE(is_encrypted_text(*sealed));
    auto opened = open_sync_file(*sealed, "correct horse");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, kPlain);

    // Fresh salt and nonce every time.
    const auto again = core::parse_json_or_throw(*encrypt_export(kPlain, "correct horse"));
    const auto first = core::parse_json_or_throw(*sealed);
    // The ciphertext belongs in this list: a new salt derives another key, so even the same text
    // under the same password encrypts to other bytes.
    for (const char* key : {"salt_b64", "nonce_b64", "ciphertext_b64"}) EXPECT_NE(first[key], again[key]) << key;

    // One message stands for both causes, since a failed GCM tag check can't tell a wrong key from
    // altered data. The password below differs only by a trailing blank, which shows that
    // passwords are not trimmed.
    const std::string wrong = R"({"code":"INVALID_INPUT","message":"参数无效: 解密失败：密码错误或数据已损坏"})";
    EXPECT_EQ(open_error(*sealed, "correct horse "), wrong);
    auto text = first["ciphertext_b64"].get<std::string>();
    // Swaps in another letter of the base64 alphabet, A becoming B and anything else becoming A.
    // The text still decodes, so the failure has to come from authentication and not from the
    // base64 check.
    text[0] = text[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(open_error(field_replaced(*sealed, "ciphertext_b64", text), "correct horse"), wrong);

    // Sealing refuses an empty password, while opening takes an empty one as no password at all.
    EXPECT_EQ(encrypt_export(kPlain, "").error().display(), "参数无效: 同步密码不能为空");
}

// Plain text is read as it is only when no password was given: with one, a plain file is a
// downgrade someone made without the key.
// Other installations open this text: its keys in this order, two blanks per level.
TEST(SyncEnvelope, WrittenInItsKeyOrder) {
    const auto sealed = *encrypt_export(kPlain, "pw");
    const auto doc = core::parse_ordered_json_or_throw(sealed);
    std::vector<std::string> keys;
    // The order is visible only through the ordered parse; a plain nlohmann::json would sort the
    // keys.
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"tarnlex_encrypted", "version", "algorithm", "kdf", "salt_b64", "nonce_b64",
                                              "ciphertext_b64"}));
    // Dumping the parsed document again must give the identical text, which also rules out a
    // trailing line break or other spacing.
    EXPECT_EQ(core::dump_json(doc, 2), sealed);
    EXPECT_TRUE(sealed.starts_with("{\n  \"tarnlex_encrypted\": true,\n  \"version\": 1,\n  \"algorithm\": \"aes-256-gcm\",\n"
                                   "  \"kdf\": \"argon2id\",\n  \"salt_b64\": \""))
        << sealed;
}

// The array form of the envelope opens as its object does.
TEST(SyncEnvelope, TheArrayFormOpens) {
    const auto doc = core::parse_ordered_json_or_throw(*encrypt_export(kPlain, "pw"));
    auto values = nlohmann::ordered_json::array();
    // Only the values are kept, so position alone tells the seven fields apart.
    for (const auto& [key, value] : doc.items()) values.push_back(value);
    auto opened = open_sync_file(core::dump_json(values), "pw");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, kPlain);
    // Drops the last value, the ciphertext, leaving 6 of 7; the error names both counts.
    values.erase(values.size() - 1);
    EXPECT_NE(open_error(core::dump_json(values)).find("同步文件格式错误: invalid length 6, expected struct EncryptedEnvelope with 7 elements"),
              std::string::npos);
}

TEST(SyncEnvelope, PlainTextPassesOnlyWithoutAPassword) {
    const std::string downgrade =
        R"({"code":"PLAINTEXT_DOWNGRADE","message":"已填写同步密码，但同步文件未加密：文件可能已被替换，已拒绝读取（确认使用明文文件请清空同步密码）"})";
    // None of these counts as an envelope: the marker has to be the boolean true, so false and the
    // string "true" don't qualify, and neither does a document that repeats the marker.
    for (const std::string& text : {std::string(kPlain), std::string(R"({"tarnlex_encrypted": false})"),
                                   std::string(R"({"tarnlex_encrypted": "true"})"), std::string("not json"),
                                   std::string(R"({"tarnlex_encrypted": true, "tarnlex_encrypted": true})")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_encrypted_text(text));
        // A missing password and an empty one mean the same here: the text comes back unchanged,
        // even when it isn't JSON.
        for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
            auto opened = open_sync_file(text, password);
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, text);
        }
        EXPECT_EQ(open_error(text, "pw"), downgrade);
    }
    // Recognition needs only the leading true of the array form. Two of seven elements and blanks
    // around the text are enough; completeness is a matter for opening.
    EXPECT_TRUE(is_encrypted_text(" [true, 1] "));
}

TEST(SyncEnvelope, OpeningChecksRunInOrder) {
    const auto good = *encrypt_export(kPlain, "pw");
    const std::string need = R"({"code":"NEED_PASSWORD","message":"该同步文件已加密，请输入同步密码"})";
    // The password is asked for before anything of the envelope is read.
    EXPECT_EQ(open_error(R"({"tarnlex_encrypted": true})", std::nullopt), need);
    EXPECT_EQ(open_error(R"({"tarnlex_encrypted": true})", ""), need);

    struct Case {
        std::string key;
        nlohmann::json value;
        std::string message;
    };
    // Each case spoils one field of a good envelope. The first base64 cases fail to decode:
    // padding left off, a line break inside, a character outside the alphabet, the URL-safe
    // alphabet. The next two decode but have the wrong size: a nonce of 16 bytes, and a salt of 3
    // bytes that only the key derivation refuses. The version 2 is a number that isn't supported,
    // while "1" is a string and so an error of format.
    const std::vector<Case> cases{
        {"version", 2, "不支持的同步格式版本 2"},
        {"algorithm", "AES-256-GCM", "不支持的加密算法/派生算法"},
        {"kdf", "argon2i", "不支持的加密算法/派生算法"},
        {"salt_b64", "AAAAAAAAAAAAAAAAAAAAAA", "salt 解析失败: "},
        {"salt_b64", "AAAAAAAAAAAAAAAA\nAAAAAA==", "salt 解析失败: "},
        {"nonce_b64", "AAAA*AAAAAAAAAAA", "nonce 解析失败: "},
        {"ciphertext_b64", "-_-_", "ciphertext 解析失败: "},
        {"nonce_b64", "AAAAAAAAAAAAAAAAAAAAAA==", "nonce 长度错误"},
        {"salt_b64", "AAAA", "密钥派生失败: "},
        {"version", "1", "同步文件格式错误: "},
    };
    for (const auto& c : cases) {
        const auto text = open_error(field_replaced(good, c.key, c.value));
        EXPECT_NE(text.find(c.message), std::string::npos) << c.key << " → " << text;
    }
    auto missing = core::parse_ordered_json_or_throw(good);
    missing.erase("kdf");
    EXPECT_NE(open_error(core::dump_json(missing)).find("同步文件格式错误: missing field `kdf`"), std::string::npos);
}

TEST(SyncEnvelope, DerivationMatchesTheFormatsFigures) {
    // One byte below the minimum salt length must be refused.
    EXPECT_FALSE(derive_key("pw", std::vector<std::uint8_t>(limits::kMinSaltBytes - 1, 1)));
    const auto a = derive_key("pw", std::vector<std::uint8_t>(16, 7));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), limits::kKeyBytes);
    // The same password and salt give the same key, which is what lets a reader derive it again
    // from the salt in the envelope.
    EXPECT_EQ(*a, *derive_key("pw", std::vector<std::uint8_t>(16, 7)));
}

TEST(SyncEnvelope, InteroperatesWithAnIndependentImplementation) {
    // Characters outside ASCII make both sides agree on the password's UTF-8 bytes, as any
    // difference would derive another key.
    const std::string password = "pässwörd 🔑";
    // Ours sealed, theirs opened.
    const auto sealed = encrypt_export(kPlain, password);
    ASSERT_TRUE(sealed);
    const auto theirs = python("open", password, *sealed);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.stderr_data;
    EXPECT_EQ(theirs.stdout_data, kPlain);
    // Theirs sealed, ours opened.
    const auto envelope = python("seal", password, kPlain);
    ASSERT_EQ(envelope.exit_code, 0) << envelope.stderr_data;
    auto opened = open_sync_file(envelope.stdout_data, password);
    ASSERT_TRUE(opened) << core::CommandError::serialize(opened.error());
    EXPECT_EQ(*opened, kPlain);
}

}  // namespace
}  // namespace tarnlex::sync
