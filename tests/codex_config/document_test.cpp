// The Codex home, the config.toml document, its backups and the raw file commands' bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "codex_config/backups.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "codex_config/home.h"
#include "codex_config/raw_files.h"
#include "ssh/pool.h"
#include "support/tool_home.h"

namespace tarnlex::codex_config {
namespace {

using testing::CodexHome;

// Three states of CODEX_HOME give three results. Set to a folder, it is used as it stands. Set but
// empty, it gives a relative path, not the HOME fallback. Only when the variable is absent does
// the lookup go to .codex under HOME.
TEST(CodexHomeRules, CodexHomeWinsAndAnEmptyOneIsTheWorkingFolder) {
    CodexHome codex;
    EXPECT_EQ(*config_toml_path(), codex.home / "config.toml");
    EXPECT_EQ(*auth_json_path(), codex.home / "auth.json");
    {
        // The empty string still counts as a value, so the expected path is the bare
        // "config.toml", which the system resolves against the process's working folder.
        tarnlex::testing::ScopedToolHome empty("CODEX_HOME", "");
        EXPECT_EQ(*config_toml_path(), std::filesystem::path("config.toml"));
    }
    tarnlex::testing::TempDir user;
    // HOME points at a temporary folder before CODEX_HOME is unset, so the fallback is compared
    // with a known path and not with the home of whoever runs the tests.
    tarnlex::testing::ScopedEnv home("HOME", user.path().c_str());
    tarnlex::testing::ScopedToolHome unset("CODEX_HOME", std::nullopt);
    EXPECT_EQ(*codex_home(), user.path() / ".codex");
}

TEST(CodexDocument, ReadsAbsentAndBlankAsEmptyAndRefusesWhatDoesNotParse) {
    CodexHome codex;
    ssh::SshConnectionPool pool;
    // The fixture only names the home and does not create it, so this read meets a missing folder
    // as well as a missing file. Both must come back as an empty table, not as an error.
    EXPECT_TRUE(read_config_document(pool, "local")->empty());
    for (const char* blank : {"", "  \n\t\n"}) {
        codex.put("config.toml", blank);
        EXPECT_TRUE(read_config_document(pool, "local")->empty()) << blank;
    }
    codex.put("config.toml", "model = \n[broken");
    auto refused = read_config_document(pool, "local");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("解析 config.toml 失败: ")) << refused.error();
    // The local reader must fail on the same text too. An empty table here would let a caller take
    // a broken file for a blank one and write over it.
    EXPECT_FALSE(read_local_config());
}

TEST(CodexDocument, RoundTripKeepsEveryValueAndTheText) {
    CodexHome codex;
    ssh::SshConnectionPool pool;
    // The seed holds what a plain parse and print would lose or move: a comment, keys and tables
    // out of alphabetical order, a date, a float, an inline table and an array of mixed types. A
    // toml++ table sorts its keys and drops comments, so the byte comparison below passes only if
    // the writer works from the existing text.
    codex.put("config.toml", "# mine\nzeta = 1\nAlpha = \"x\"\nwhen = 1979-05-27T07:32:00Z\nratio = 0.5\n"
                             "[mcp_servers.b]\ncommand = \"n\"\nenv = { K = \"V\" }\n[mcp_servers.a]\nargs = [\"-y\", 2]\n");
    const std::string before = codex.get("config.toml");
    auto doc = *read_config_document(pool, "local");
    ASSERT_TRUE(write_config_document(pool, "local", doc));
    const std::string text = codex.get("config.toml");
    EXPECT_EQ(text, before);  // nothing changed, nothing rewritten
    auto again = *parse_config_text(text);
    EXPECT_EQ(again, doc);
    EXPECT_EQ(again["when"].value<toml::date_time>(), doc["when"].value<toml::date_time>());
    EXPECT_EQ(again["mcp_servers"]["b"]["env"]["K"].value<std::string>(), "V");
    // The empty table leaves only the comments.
    ASSERT_TRUE(write_config_document(pool, "local", toml::table{}));
    EXPECT_EQ(codex.get("config.toml"), "# mine\n");
    EXPECT_TRUE(parse_config_text(codex.get("config.toml"))->empty());
}

TEST(CodexBackups, FiveWritesKeepTheNewestThreeAndAFailedBackupWritesNothing) {
    CodexHome codex;
    // The second argument is the time stamp that ends up in the backup's name. Passing it in makes
    // the names predictable and lets the test reuse a second on purpose.
    ASSERT_TRUE(backup_and_write_config_toml("a = 0\n", "20260101-000000"));
    EXPECT_TRUE(codex.names_starting("config.toml.bak.").empty());  // no file before the first write
    // Write i first saves the text of write i-1 under stamp i, so stamp 5 holds "a = 4". Five
    // backups are made in this loop, and pruning leaves stamps 3, 4 and 5.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(backup_and_write_config_toml("a = " + std::to_string(i) + "\n", "20260101-00000" + std::to_string(i)));
    EXPECT_EQ(codex.names_starting("config.toml.bak."),
              (std::vector<std::string>{"config.toml.bak.20260101-000003", "config.toml.bak.20260101-000004",
                                        "config.toml.bak.20260101-000005"}));
    EXPECT_EQ(codex.get("config.toml.bak.20260101-000005"), "a = 4\n");

    // Two writes in one second keep both earlier texts.
    ASSERT_TRUE(backup_and_write_config_toml("a = 6\n", "20260101-000009"));
    // The stamp is already taken, so this backup gets the suffix -001. The plain name keeps "a =
    // 5", saved by the write before, and the suffixed one gets "a = 6". Reusing the plain name
    // would have lost "a = 5".
    ASSERT_TRUE(backup_and_write_config_toml("a = 7\n", "20260101-000009"));
    EXPECT_EQ(codex.get("config.toml.bak.20260101-000009"), "a = 5\n");
    EXPECT_EQ(codex.get("config.toml.bak.20260101-000009-001"), "a = 6\n");
    EXPECT_EQ(tarnlex::testing::mode_of(codex / "config.toml.bak.20260101-000009") & 0777, 0600u);

    // A backup that cannot be made stops the write: a FIFO in config.toml's place stays.
    std::filesystem::remove(codex / "config.toml");
    // Opening a FIFO for reading normally blocks until a writer appears, so the backup step has to
    // turn it down and not wait on it. The last check shows that the write did not put a regular
    // file in its place.
    ASSERT_EQ(::mkfifo((codex / "config.toml").c_str(), 0600), 0);
    auto refused = backup_and_write_config_toml("a = 9\n", "20260101-000010");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("备份 config.toml 失败")) << refused.error();
    EXPECT_TRUE(std::filesystem::is_fifo(codex / "config.toml"));
}

TEST(CodexBackups, AuthBackupsAreOwnerOnlyAndNothingIsMadeWithoutAuth) {
    CodexHome codex;
    // Having nothing to back up is a success, and it must leave no trace: not even the home folder
    // is created.
    ASSERT_TRUE(backup_auth_json("20260101-000000"));
    EXPECT_FALSE(std::filesystem::exists(codex.home));
    codex.put("auth.json", R"({"OPENAI_API_KEY":"k"})");
    // The source is opened up to 0644 so that the 0600 found on the backup must come from the
    // backup code and cannot be copied from the original.
    std::filesystem::permissions(codex / "auth.json", std::filesystem::perms(0644));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(backup_auth_json("20260101-00000" + std::to_string(i)));
    const auto backups = codex.names_starting("auth.json.bak.");
    ASSERT_EQ(backups.size(), 3u);
    // The names are sorted, so the first one is the oldest survivor, stamp 3 of 5.
    EXPECT_EQ(tarnlex::testing::mode_of(codex / backups[0]) & 0777, 0600u);
    // The user's login survives a second backup in the same second.
    codex.put("auth.json", R"({"OPENAI_API_KEY":"profile"})");
    ASSERT_TRUE(backup_auth_json("20260101-000005"));
    EXPECT_EQ(codex.get("auth.json.bak.20260101-000005"), R"({"OPENAI_API_KEY":"k"})");
    EXPECT_EQ(codex.get("auth.json.bak.20260101-000005-001"), R"({"OPENAI_API_KEY":"profile"})");
    ASSERT_TRUE(write_auth_json("{}"));
    EXPECT_EQ(tarnlex::testing::mode_of(codex / "auth.json") & 0777, 0600u);
}

TEST(CodexRawFiles, MissingIsEmptyAndAuthIsWrittenOwnerOnlyUnvalidated) {
    CodexHome codex;
    ssh::SshConnectionPool pool;
    EXPECT_EQ(*read_codex_file(pool, "local", CodexFile::Config), "");
    EXPECT_EQ(*read_codex_file(pool, "local", CodexFile::Auth), "");
    // The raw commands store the bytes as given, even when they are not valid TOML or JSON. The
    // last check reads the same config.toml through the document reader, which is where the syntax
    // error shows up.
    ASSERT_TRUE(write_codex_file(pool, "local", CodexFile::Config, "not [toml"));
    ASSERT_TRUE(write_codex_file(pool, "local", CodexFile::Auth, "not json"));
    EXPECT_EQ(*read_codex_file(pool, "local", CodexFile::Config), "not [toml");
    EXPECT_EQ(*read_codex_file(pool, "local", CodexFile::Auth), "not json");
    EXPECT_EQ(tarnlex::testing::mode_of(codex / "auth.json") & 0777, 0600u);
    EXPECT_TRUE(read_config_document(pool, "local").error().starts_with("解析 config.toml 失败"));
}

}  // namespace
}  // namespace tarnlex::codex_config
