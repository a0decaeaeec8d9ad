// Checkpoints: message counting, snapshots that never share a file, restore with its backup,
// and the refusals, against a provider that names transcripts in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "providers/fixed_provider.h"
#include "sessions/checkpoints.h"
#include "sessions_test_db.h"
#include "support/temp_dir.h"

namespace tarnlex::sessions {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The id claude-code matters: it is the provider used when the input names none, so this fake
// answers for the default.
const providers::ProviderIdentity kFakeIdentity{"claude-code", "Fake", "fake", "m", "CLAUDE.md", false, {}, {}, 0};

// Transcripts live at <dir>/<session ref>.jsonl; a ref of "broken" makes the lookup fail.
class FolderProvider final : public providers::FixedIdentityProvider {
public:
    explicit FolderProvider(fs::path dir) : FixedIdentityProvider(kFakeIdentity), dir_(std::move(dir)) {}
    Result<std::optional<std::string>> detect() const override { return std::optional<std::string>(); }
    std::string install_hint() const override { return {}; }
    Result<providers::SpawnConfig> build_spawn_config(const providers::SpawnOptions&) const override {
        return std::unexpected(AppError::custom("unused"));
    }
    // The lookup has three outcomes, and creating a checkpoint treats them differently: an error
    // is passed on with a prefix, an empty optional becomes the "not found" refusal, and a path is
    // snapshotted.
    Result<std::optional<fs::path>> session_file_path(const std::string& ref, const std::string&) const override {
        if (ref == "broken") return std::unexpected(AppError::io("disk gone"));
        auto path = dir_ / (ref + ".jsonl");
        if (!fs::exists(path)) return std::optional<fs::path>();
        return std::optional<fs::path>(path);
    }

private:
    fs::path dir_;
};

// ctx is initialised from t and registry, so both have to stay declared above it.
struct CheckpointFixture : ::testing::Test {
    testing::SessionsDb t;
    tarnlex::testing::TempDir transcripts;
    providers::ProviderRegistry registry;
    CheckpointContext ctx{t.db(), t.dir() / "data", registry};

    CheckpointFixture() { registry.register_provider(std::make_shared<FolderProvider>(transcripts.path())); }
    fs::path live(const std::string& id) { return transcripts / (id + ".jsonl"); }
    // The last three fields are the name, the description and the provider id. Left empty they ask
    // for the defaults, and a test fills in only what it is about.
    CreateCheckpointInput input(const std::string& claude_id) { return {"app-1", claude_id, "/proj", {}, {}, {}}; }
};

TEST(CheckpointCount, CountsSpeakerLinesOfUtf8TextOnly) {
    const std::string text =
        "{\"type\":\"user\",\"message\":{}}\n"
        "{\"type\":\"assistant\"}\n"
        "{\"type\":\"summary\"}\n"
        "{\"role\":\"system\"}\n"
        "{\"role\":\"human\"}";
    // The counted lines are type user, type assistant and role human; summary and role system are
    // not speakers. The last line counts although no newline ends it.
    EXPECT_EQ(count_checkpoint_messages(text), 3u);
    // The byte 0xff cannot occur in UTF-8. It turns the count of the whole text to 0, not just
    // that of its own line.
    EXPECT_EQ(count_checkpoint_messages(text + "\n\xff"), 0u);
    EXPECT_EQ(count_checkpoint_messages(""), 0u);
}

TEST_F(CheckpointFixture, CreateSavesTheTranscriptWithDefaults) {
    write_file(live("c1"), "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n{\"type\":\"summary\"}\n");
    auto c = create_checkpoint(ctx, input("c1"));
    ASSERT_TRUE(c) << c.error().display();
    // Two of the three lines are speaker lines, while the file size below covers all of them.
    EXPECT_EQ(c->message_count, 2u);
    EXPECT_EQ(c->file_size, fs::file_size(live("c1")));
    EXPECT_EQ(c->provider_id, "claude-code");
    EXPECT_EQ(c->description, "");
    // The time has 19 characters, and the first 16 end after the minutes: "2026-01-01 00:00:00"
    // would give "2026-01-01 00:00".
    EXPECT_EQ(c->name, "检查点 " + c->created_at.substr(0, 16));
    EXPECT_EQ(c->created_at.size(), 19u);
    EXPECT_EQ(fs::path(c->snapshot_path).parent_path(), t.dir() / "data" / "checkpoints" / "claude-code");
    EXPECT_EQ(read_file(c->snapshot_path), read_file(live("c1")));
    // The mask leaves the nine ordinary permission bits, and the comparison is exact: 0600, with
    // nothing for group or others.
    EXPECT_EQ(fs::status(c->snapshot_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto named = input("c1");
    // An empty name is still a given name and is stored as it is. The default applies only when
    // the field is absent.
    named.name = "";
    named.description = "d";
    auto c2 = create_checkpoint(ctx, named);
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->name, "");
    EXPECT_EQ(c2->description, "d");
}

// Five checkpoints made in a row can easily share one created_at, which only counts whole seconds,
// so the snapshot paths cannot depend on that time alone. Each round writes different content, so
// a snapshot overwritten by a later round would show the wrong version.
TEST_F(CheckpointFixture, RapidCheckpointsKeepDistinctSnapshots) {
    std::vector<SessionCheckpoint> made;
    for (int i = 0; i < 5; ++i) {
        write_file(live("c1"), "version " + std::to_string(i) + "\n");
        auto c = create_checkpoint(ctx, input("c1"));
        ASSERT_TRUE(c) << c.error().display();
        made.push_back(*c);
    }
    std::set<std::string> files;
    for (std::size_t i = 0; i < made.size(); ++i) {
        files.insert(made[i].snapshot_path);
        EXPECT_EQ(read_file(made[i].snapshot_path), "version " + std::to_string(i) + "\n");
    }
    // A set drops duplicates, so equal sizes mean that no two checkpoints share a path.
    EXPECT_EQ(files.size(), made.size());
    // Deleting one leaves the others' snapshots alone.
    ASSERT_TRUE(delete_checkpoint(t.db(), made[0].id));
    EXPECT_FALSE(fs::exists(made[0].snapshot_path));
    for (std::size_t i = 1; i < made.size(); ++i) EXPECT_TRUE(fs::exists(made[i].snapshot_path));
    EXPECT_EQ(list_checkpoints(t.db(), "app-1")->size(), 4u);
}

TEST_F(CheckpointFixture, ListIsNewestFirst) {
    write_file(live("c1"), "x\n");
    auto a = create_checkpoint(ctx, input("c1"));
    auto b = create_checkpoint(ctx, input("c1"));
    ASSERT_TRUE(a && b);
    // Both rows were probably made within the same second, which would leave their order open.
    // Setting the times by hand makes b newer by one day.
    t.exec("UPDATE session_checkpoints SET created_at = '2026-01-01 00:00:00' WHERE id = '" + a->id + "'");
    t.exec("UPDATE session_checkpoints SET created_at = '2026-01-02 00:00:00' WHERE id = '" + b->id + "'");
    auto listed = list_checkpoints(t.db(), "app-1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, b->id);
    EXPECT_TRUE(list_checkpoints(t.db(), "other")->empty());
}

TEST_F(CheckpointFixture, CreateRestoreDeleteRoundTrip) {
    write_file(live("c1"), "saved\n");
    auto c = create_checkpoint(ctx, input("c1"));
    ASSERT_TRUE(c);
    // The live file must differ from the snapshot, or neither the restore nor the backup could be
    // told from doing nothing.
    write_file(live("c1"), "later 1\n");
    ASSERT_TRUE(restore_checkpoint(ctx, c->id));
    EXPECT_EQ(read_file(live("c1")), "saved\n");
    // The backup holds what was live just before the restore, not the snapshot.
    EXPECT_EQ(read_file(transcripts / "c1.jsonl.bak"), "later 1\n");

    write_file(live("c1"), "later 2\n");
    ASSERT_TRUE(restore_checkpoint(ctx, c->id));
    EXPECT_EQ(read_file(transcripts / "c1.jsonl.bak"), "later 2\n");  // only the latest backup

    ASSERT_TRUE(delete_checkpoint(t.db(), c->id));
    EXPECT_FALSE(fs::exists(c->snapshot_path));
    EXPECT_TRUE(list_checkpoints(t.db(), "app-1")->empty());
    EXPECT_TRUE(delete_checkpoint(t.db(), c->id));  // a missing id is not an error
    // The row is gone as well as the file, so the refusal is about the checkpoint itself. A row
    // whose snapshot file is missing gets a different message, checked in the next test.
    EXPECT_EQ(restore_checkpoint(ctx, c->id).error().display(), "检查点不存在");
}

TEST_F(CheckpointFixture, RefusalsSayWhatIsMissing) {
    write_file(live("c1"), "saved\n");
    auto c = create_checkpoint(ctx, input("c1"));
    ASSERT_TRUE(c);

    // Each row is stopped for a different reason: no transcript, a failing lookup, an unregistered
    // provider, an id with path characters and an empty id. The codex row uses c1, whose
    // transcript exists, so only its provider can be the cause.
    struct Case {
        CreateCheckpointInput input;
        std::string error;
    } cases[] = {
        {input("absent"), "claude-code 暂不支持 checkpoint：会话 absent 的 JSONL 文件未找到"},
        {input("broken"), "查找会话 JSONL 失败: IO 错误: disk gone"},
        {{"app-1", "c1", "/proj", {}, {}, "codex"}, "未注册的 provider: codex"},
        {input("../c1"), "claude_session_id 含有不允许的字符: ../c1"},
        {input(""), "claude_session_id 不能为空"},
    };
    for (const auto& k : cases) {
        auto made = create_checkpoint(ctx, k.input);
        ASSERT_FALSE(made) << k.input.claude_session_id;
        EXPECT_EQ(made.error().display(), k.error);
    }

    // A snapshot removed by hand: the restore refuses and the live transcript stays.
    write_file(live("c1"), "current\n");
    fs::remove(c->snapshot_path);
    EXPECT_EQ(restore_checkpoint(ctx, c->id).error().display(), "快照文件不存在，可能已被删除");
    EXPECT_EQ(read_file(live("c1")), "current\n");
    // No backup was written, so the snapshot is checked before the live file is touched. In the
    // opposite order a refused restore would still leave a .bak behind.
    EXPECT_FALSE(fs::exists(transcripts / "c1.jsonl.bak"));
}

TEST(CheckpointInput, RequiredIdsAreNamed) {
    auto missing = create_checkpoint_input_from_json({{"session_id", "a"}, {"project_path", "/p"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "missing field `claude_session_id`");
    // A null name reads as absent, unlike the empty string, which is kept as a name. The unknown
    // member is ignored, so input with additional keys is still accepted.
    auto ok = create_checkpoint_input_from_json(
        {{"session_id", "a"}, {"claude_session_id", "b"}, {"project_path", "/p"}, {"name", nullptr}, {"extra", 1}});
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->name);
}

}  // namespace
}  // namespace tarnlex::sessions
