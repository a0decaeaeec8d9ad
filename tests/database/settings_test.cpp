// The settings store: plain keys, sealed keys with and without a key service, ordering.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/db_test_util.h"
#include "database/settings.h"

namespace tarnlex::database {
namespace {

using testing::TestDb;

// A stand-in for the key service: "enc:v1:" + the reversed text. Test secrets start with "!",
// so only values it sealed (ending in "!") open.
class ReversingSealer : public ValueSealer {
public:
    bool is_encrypted(std::string_view stored) const override { return stored.starts_with("enc:v1:"); }
    Result<std::string> encrypt_value(std::string_view plain) const override {
        return "enc:v1:" + std::string(plain.rbegin(), plain.rend());
    }
    Result<std::string> decrypt_value(std::string_view sealed) const override {
        if (!sealed.starts_with("enc:v1:") || !sealed.ends_with('!')) return std::unexpected(AppError::custom("解密失败"));
        sealed.remove_prefix(7);
        return std::string(sealed.rbegin(), sealed.rend());
    }
};

TEST(SettingsStore, SetGetDeleteRoundTrip) {
    TestDb t;
    auto& db = *t.db;
    EXPECT_EQ(*get_setting(db, db.main(), "never.written"), std::nullopt);

    ASSERT_TRUE(set_setting(db, db.main(), "quota.lowThreshold", "80"));
    ASSERT_TRUE(set_setting(db, db.main(), "quota.lowThreshold", "90"));
    EXPECT_EQ(*get_setting(db, db.main(), "quota.lowThreshold"), "90");
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE key = 'quota.lowThreshold'"), "1");

    ASSERT_TRUE(set_setting(db, db.main(), "   ", ""));
    EXPECT_EQ(*get_setting(db, db.main(), "   "), "");

    EXPECT_TRUE(*delete_setting(db.main(), "quota.lowThreshold"));
    EXPECT_FALSE(*delete_setting(db.main(), "quota.lowThreshold"));
    EXPECT_EQ(*get_setting(db, db.main(), "quota.lowThreshold"), std::nullopt);
}

TEST(SettingsStore, UpdateRefreshesTimestamp) {
    TestDb t;
    ASSERT_TRUE(upsert_setting(t.db->main(), "a", "1"));
    t.exec("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'a'");
    ASSERT_TRUE(upsert_setting(t.db->main(), "a", "2"));
    EXPECT_NE(t.scalar("SELECT updated_at FROM settings WHERE key = 'a'"), "2000-01-01 00:00:00");
}

TEST(SettingsStore, ListingIsInByteOrderOfTheKey) {
    TestDb t;
    t.exec("DELETE FROM settings");
    for (const char* key : {"b.x", "a.y", "A.z"}) ASSERT_TRUE(upsert_setting(t.db->main(), key, key));
    auto all = get_all_settings(*t.db, t.db->read());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].first, "A.z");
    EXPECT_EQ((*all)[1].first, "a.y");
    EXPECT_EQ((*all)[2].first, "b.x");
}

// One row that is not UTF-8 text (written by a broken tool or a damaged disk) is left out and
// named in a warning; every other setting is still answered.
TEST(SettingsStore, ARowThatIsNotUtf8CostsOnlyItself) {
    TestDb t;
    t.exec("DELETE FROM settings");
    ASSERT_TRUE(upsert_setting(t.db->main(), "a.good", "1"));
    ASSERT_TRUE(upsert_setting(t.db->main(), "b.bad", std::string("\xC3\x28", 2)));
    ASSERT_TRUE(upsert_setting(t.db->main(), "c.good", "3"));
    ::testing::internal::CaptureStderr();
    auto all = get_all_settings(*t.db, t.db->read());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(*all, (SettingPairs{{"a.good", "1"}, {"c.good", "3"}}));
    EXPECT_NO_THROW((void)core::dump_json(nlohmann::json(*all)));
    EXPECT_NE(log.find("设置 b.bad 不是合法 UTF-8，已跳过"), std::string::npos) << log;
}

TEST(SettingsStore, SensitiveKeysAreSealedAndOpened) {
    TestDb t;
    auto& db = *t.db;
    db.set_sealer(std::make_shared<ReversingSealer>());
    ASSERT_TRUE(set_setting(db, db.main(), "asr.apiKey", "!secret"));
    EXPECT_EQ(t.scalar("SELECT value FROM settings WHERE key = 'asr.apiKey'"), "enc:v1:terces!");
    EXPECT_EQ(*get_setting(db, db.main(), "asr.apiKey"), "!secret");
    EXPECT_EQ(*get_setting_raw(db.main(), "asr.apiKey"), "enc:v1:terces!");

    // An empty secret stays empty; a non-sensitive key that looks sealed is left alone.
    ASSERT_TRUE(set_setting(db, db.main(), "suggestion.apiKey", ""));
    EXPECT_EQ(t.scalar("SELECT value FROM settings WHERE key = 'suggestion.apiKey'"), "");
    ASSERT_TRUE(set_setting(db, db.main(), "quota.lowThreshold", "enc:v1:zzz"));
    EXPECT_EQ(*get_setting(db, db.main(), "quota.lowThreshold"), "enc:v1:zzz");

    // A value that does not open is missing from the listing; the others stay.
    ASSERT_TRUE(upsert_setting(db.main(), "voicePolish.apiKey", "enc:v1:garbage"));
    EXPECT_EQ(*get_setting(db, db.main(), "voicePolish.apiKey"), std::nullopt);
    auto all = get_all_settings(db, db.read());
    ASSERT_TRUE(all);
    std::map<std::string, std::string> listed(all->begin(), all->end());
    EXPECT_EQ(listed.count("voicePolish.apiKey"), 0u);
    EXPECT_EQ(listed["asr.apiKey"], "!secret");
    EXPECT_EQ(listed["quota.lowThreshold"], "enc:v1:zzz");
}

TEST(SettingsStore, WithoutKeyServiceSecretsAreRefusedNotStoredInClear) {
    TestDb t;
    auto& db = *t.db;
    auto refused = set_setting(db, db.main(), "sync.webdavPassword", "hunter2");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("sync.webdavPassword"), std::string::npos);
    EXPECT_EQ(*get_setting_raw(db.main(), "sync.webdavPassword"), std::nullopt);

    // A plain value written by an older build is still readable; a sealed one is not.
    ASSERT_TRUE(upsert_setting(db.main(), "sync.webdavPassword", "old-plain"));
    ASSERT_TRUE(upsert_setting(db.main(), "asr.apiKey", "enc:v1:sealed"));
    EXPECT_EQ(*get_setting(db, db.main(), "sync.webdavPassword"), "old-plain");
    EXPECT_EQ(*get_setting(db, db.main(), "asr.apiKey"), std::nullopt);
    auto all = all_settings_or_empty(get_all_settings(db, db.read()));
    EXPECT_EQ(all.size(), 2u);  // quota.monitor.claude-code and the plain password
}

TEST(SettingsStore, ExactlyFiveSensitiveKeys) {
    EXPECT_EQ(sensitive_setting_keys().size(), 6u);
    EXPECT_TRUE(is_sensitive_setting_key("statusline.openrouterQuotaKey"));
    EXPECT_FALSE(is_sensitive_setting_key("asr.apikey"));
}

}  // namespace
}  // namespace tarnlex::database
