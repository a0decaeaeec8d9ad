#include <gtest/gtest.h>

#include "child.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "secrets/startup_sealing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace secrets = tarnlex::secrets;
namespace db = tarnlex::database;
using tarnlex::testing::read_file;
using tarnlex::testing::run_in_child;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

// A database as an older version left it: plain secrets beside sealed and empty ones.
std::string fill(db::Database& d, const std::string& already_sealed) {
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"sync.webdavPassword", "dav-pw"}, {"asr.apiKey", ""},
             {"voicePolish.apiKey", already_sealed}, {"ui.theme", "dark"}})
        if (auto w = db::upsert_setting(d.main(), k, v); !w) return w.error().display();
    auto guard = db::lock_conn(d.main());
    if (!guard) return guard.error().display();
    for (auto [id, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"p1", "sk-one"}, {"p2", "sk-two"}, {"p3", already_sealed}, {"p4", ""}, {"p5", std::nullopt},
             {"p6", "ENC:V1:plain-key-in-capitals"}}) {
        auto w = (*guard)->execute("INSERT INTO api_profiles (id, name, api_key) VALUES (?1, ?2, ?3)", id, id, key);
        if (!w) return w.error().display();
    }
    return "";
}

std::optional<std::string> api_key_of(db::Database& d, const std::string& id) {
    auto guard = db::lock_conn(d.main());
    auto stmt = (*guard)->prepare("SELECT api_key FROM api_profiles WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->get_optional_text(0).value_or(std::nullopt);
}

std::string raw_setting(db::Database& d, std::string_view key) {
    return db::get_setting_raw(d.main(), key).value_or(std::nullopt).value_or("<none>");
}

}  // namespace

TEST(StartupSealing, PlainSecretsAreSealedOnceAndOpenAgain) {
    TempDir tmp;
    auto report = run_in_child([&]() -> std::string {
        tarnlex::secrets::prepare_at_start(tmp.path(), tmp.path(), std::nullopt);
        auto opened = db::Database::open(tmp / "sessions.db");
        if (!opened) return opened.error().display();
        auto& d = **opened;
        auto sealed_before = *secrets::encrypt_value("already");
        if (auto f = fill(d, sealed_before); !f.empty()) return f;

        tarnlex::secrets::seal_at_start(d);
        auto webdav = raw_setting(d, "sync.webdavPassword");
        if (!secrets::is_encrypted(webdav)) return "webdav password still plain: " + webdav;
        if (db::get_setting(d, d.main(), "sync.webdavPassword").value_or(std::nullopt) != "dav-pw")
            return "the settings store cannot open the sealed password";
        if (raw_setting(d, "asr.apiKey") != "") return "an empty setting was sealed";
        if (raw_setting(d, "voicePolish.apiKey") != sealed_before) return "a sealed setting was touched";
        if (raw_setting(d, "ui.theme") != "dark") return "a plain setting was sealed";
        // The prefix is case-sensitive: "ENC:V1:..." is a plain key like any other.
        for (auto [id, plain] : {std::pair{"p1", "sk-one"}, std::pair{"p2", "sk-two"},
                                 std::pair{"p6", "ENC:V1:plain-key-in-capitals"}}) {
            auto stored = api_key_of(d, id).value_or("");
            if (!secrets::is_encrypted(stored) || secrets::decrypt_or_empty(stored) != plain) return fmt::format("{} not sealed", id);
        }
        if (api_key_of(d, "p3") != sealed_before) return "a sealed api_key was touched";
        if (api_key_of(d, "p4") != "" || api_key_of(d, "p5") != std::nullopt) return "empty api_keys changed";

        // The next start finds nothing to do.
        auto again = tarnlex::secrets::seal_sensitive_settings(d);
        auto again_keys = tarnlex::secrets::seal_profile_api_keys(d);
        if (again.sealed + again_keys.sealed != 0) return "a second start sealed again";
        // And new secrets go in sealed.
        if (!db::set_setting(d, d.main(), "asr.apiKey", "asr-secret")) return "set_setting failed";
        if (!secrets::is_encrypted(raw_setting(d, "asr.apiKey"))) return "set_setting stored plain text";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST(StartupSealing, WithoutAUsableKeyNothingIsSealedAndNewSecretsAreRefused) {
    TempDir tmp;
    write_file(tmp / ".secret_key", std::string(31, 'x'));
    auto report = run_in_child([&]() -> std::string {
        ::setenv("TARNLEX_LOG_DIR", (tmp / "logs").c_str(), 1);
        tarnlex::secrets::prepare_at_start(tmp.path(), tmp.path(), std::nullopt);
        auto opened = db::Database::open(tmp / "sessions.db");
        if (!opened) return opened.error().display();
        auto& d = **opened;
        if (auto f = fill(d, "enc:v1:AAAA"); !f.empty()) return f;

        d.set_sealer(tarnlex::secrets::key_slot_sealer());
        auto settings = tarnlex::secrets::seal_sensitive_settings(d);
        auto keys = tarnlex::secrets::seal_profile_api_keys(d);
        if (settings.sealed != 0 || settings.kept_plain != 1 || settings.ended_early) return "settings pass outcome";
        if (keys.sealed != 0 || keys.kept_plain != 3 || keys.ended_early) return "api_key pass outcome";
        if (raw_setting(d, "sync.webdavPassword") != "dav-pw" || api_key_of(d, "p1") != "sk-one") return "values changed";

        auto refused = db::set_setting(d, d.main(), "suggestion.apiKey", "new-secret");
        if (refused) return "a secret was stored without a key";
        if (refused.error().detail().find("主密钥文件长度异常") == std::string::npos)
            return "the refusal does not say why: " + refused.error().detail();
        if (raw_setting(d, "suggestion.apiKey") != "<none>") return "something was written";
        if (read_file(tmp / "logs" / "tarnlex-startup.log").find("local_crypto 初始化失败") == std::string::npos)
            return "no start-up log line";
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(read_file(tmp / ".secret_key"), std::string(31, 'x'));
}
