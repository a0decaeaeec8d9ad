// The local switch: snapshot, rollback on every failure, and the stale-snapshot clean-up.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "accounts/claude_switch.h"
#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "ssh/pool.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
using api_config::testing::ClaudeHome;
using api_config::testing::credentials_text;
using api_config::testing::now_ms;
using api_config::testing::ProfileDb;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The four files of a switch as they lie: content and mode, none when absent.
using FileState = std::map<std::string, std::optional<std::pair<std::string, unsigned>>>;

constexpr std::array<const char*, 4> kFourFiles = {".credentials.json", "settings.json", ".claude.json",
                                                   ".credentials.json.official-backup"};

FileState state_of(const ClaudeHome& home) {
    FileState out;
    for (const char* name : kFourFiles) {
        const fs::path path = home / name;
        out[name] = fs::exists(path) ? std::optional(std::pair(read_file(path), mode_of(path))) : std::nullopt;
    }
    return out;
}

std::vector<std::string> switching_files(const ClaudeHome& home) {
    std::vector<std::string> out;
    for (const fs::path& dir : {home.config, home.home.path()})
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".switching.") != std::string::npos)
                out.push_back(entry.path().filename().string());
    return out;
}

// Makes the database refuse every activation, so the switch fails after its files are written.
void refuse_activation(ProfileDb& store) {
    store.exec("CREATE TRIGGER refuse BEFORE UPDATE OF is_active ON api_profiles BEGIN SELECT RAISE(ABORT, 'activation refused'); END");
}

struct Switch {
    ProfileDb store;
    ClaudeHome home;
    api_config::ProxyServices proxies{std::make_shared<api_config::testing::FakeChatProxy>(),
                                      std::make_shared<api_config::testing::FakeProxyEnvironment>()};
    ssh::SshConnectionPool pool;
    Fallible<void> to(const std::optional<std::string>& id, bool force = false) {
        return switch_api_profile(*store.db, pool, id, "local", force, proxies);
    }
    std::string active() { return store.scalar("SELECT COALESCE(MAX(id), 'none') FROM api_profiles WHERE is_active = 1"); }
};

void seed_four_files(const ClaudeHome& home, bool with_official_backup) {
    write_file(home / ".credentials.json", credentials_text("old-token", now_ms() + 3'600'000));
    fs::permissions(home / ".credentials.json", fs::perms(0600));
    write_file(home / "settings.json", "{\n  \"env\": {\"KEEP\": \"1\"},\n  \"model\": \"opus\"\n}\n");
    fs::permissions(home / "settings.json", fs::perms(0640));
    write_file(home / ".claude.json", R"({"oauthAccount": {"emailAddress": "old@x.io"}, "projects": {}})");
    if (with_official_backup) write_file(home / ".credentials.json.official-backup", credentials_text("parked", 1));
}

TEST(LocalSwitch, EveryFailureLeavesTheFourFilesAsTheyWere) {
    struct Case {
        const char* name;
        bool seeded;
        bool official_backup;
        enum { ExpiredOAuth, OAuth, Key } profile;
        bool refuse;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"refresh token refused before writing", true, true, Case::ExpiredOAuth, false, "[OAUTH_REFRESH_EXPIRED]"},
        {"OAuth login written, activation refused", true, true, Case::OAuth, true, "activation refused"},
        {"key profile parked the login, activation refused", true, false, Case::Key, true, "activation refused"},
        {"first switch on an empty machine", false, false, Case::Key, true, "activation refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Switch s;
        if (c.seeded) seed_four_files(s.home, c.official_backup);
        const std::string before_active = s.active();
        std::string id;
        if (c.profile == Case::Key) {
            id = s.store.add("key", "local", "claude-code", "custom", "sk-ant-test-key-0123456789", "https://gw.example/v1");
        } else {
            const auto refresh = c.profile == Case::ExpiredOAuth ? std::optional<std::int64_t>(now_ms() - 1000) : std::nullopt;
            id = api_config::testing::add_oauth(s.store, "o", credentials_text("new-token", now_ms() + 7'200'000, refresh),
                                                "new@x.io");
        }
        if (c.refuse) refuse_activation(s.store);
        const FileState before = state_of(s.home);

        auto r = s.to(id);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        EXPECT_EQ(state_of(s.home), before);
        EXPECT_EQ(switching_files(s.home), std::vector<std::string>{});
        EXPECT_EQ(s.active(), before_active);
    }
}

TEST(LocalSwitch, SuccessWritesTheLoginActivatesAndLeavesNoSnapshot) {
    Switch s;
    seed_four_files(s.home, false);
    const std::string login = credentials_text("new-token", now_ms() + 7'200'000);
    const std::string id = api_config::testing::add_oauth(s.store, "o", login, "new@x.io");
    // A snapshot of a switch that crashed two hours ago goes; one of a switch still running stays.
    const fs::path crashed = s.home / ".credentials.json.switching.20200101-000000000";
    const fs::path running = s.home / "settings.json.switching.20200101-000000001";
    write_file(crashed, "old");
    write_file(running, "new");
    fs::last_write_time(crashed, fs::file_time_type::clock::now() - std::chrono::hours(2));

    ASSERT_TRUE(s.to(id));
    EXPECT_EQ(read_file(s.home / ".credentials.json"), login);
    EXPECT_EQ(mode_of(s.home / ".credentials.json") & 0777, 0600u);
    EXPECT_EQ(api_config::testing::read_json(s.home / ".claude.json")["oauthAccount"]["emailAddress"], "new@x.io");
    EXPECT_EQ(s.active(), id);
    EXPECT_EQ(switching_files(s.home), std::vector<std::string>{"settings.json.switching.20200101-000000001"});

    // No profile: nothing stays active.
    ASSERT_TRUE(s.to(std::nullopt));
    EXPECT_EQ(s.active(), "none");
}

TEST(LocalSwitch, SnapshotsAreOwnerOnlyAndKeepTheFilesMode) {
    ClaudeHome home;
    seed_four_files(home, true);
    fs::permissions(home / ".claude.json", fs::perms(0644));
    auto snapshot = take_switch_snapshot("20261214-101010123");
    ASSERT_TRUE(snapshot) << snapshot.error();
    for (const auto& entry : snapshot->entries) {
        ASSERT_TRUE(entry.snapshot) << entry.file;
        EXPECT_EQ(entry.snapshot->filename().string(), entry.file.filename().string() + ".switching.20261214-101010123");
        EXPECT_EQ(mode_of(*entry.snapshot) & 0777, 0600u) << *entry.snapshot;
    }
    write_file(home / ".claude.json", "changed");
    fs::permissions(home / ".claude.json", fs::perms(0600));
    rollback_switch_snapshot(*snapshot);
    EXPECT_EQ(mode_of(home / ".claude.json") & 0777, 0644u);
    EXPECT_EQ(switching_files(home), std::vector<std::string>{});
}

TEST(StaleSnapshots, OnlyOurSnapshotsOlderThanAnHourGo) {
    struct Case {
        std::string name;
        int age_seconds;
        bool survives;
    };
    const std::vector<Case> cases = {
        {".credentials.json.switching.20261214-071900123", 3600, true},
        {".credentials.json.switching.20261214-071900124", 3601, false},
        {"settings.json.switching.20261214-071900123", 7200, false},
        {".claude.json.switching.20261214-071900123", 3601, false},
        {".credentials.json.official-backup.switching.20261214-071900123", 3601, false},
        {"notes.switching.txt", 86400, true},
        {".claude.json.switching.old", 86400, true},
        {"my.claude.json.switching.20261214-071900123", 86400, true},
        {".claude.json.switching.20261214-071900123.txt", 86400, true},
        {".claude.json.switching.2026121-0719001234", 86400, true},
    };
    tarnlex::testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        fs::last_write_time(dir / c.name, now - std::chrono::seconds(c.age_seconds));
    }
    remove_stale_switch_snapshots(dir.path(), now);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.survives) << c.name;
}

}  // namespace
}  // namespace tarnlex::accounts
