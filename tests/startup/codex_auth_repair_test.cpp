// The start-up repair of requires_openai_auth in Codex's config.toml.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/child_process.h"
#include "startup/codex_auth_repair.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::startup {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

class CodexAuthRepair : public ::testing::Test {
protected:
    tarnlex::testing::TempDir dir;
    tarnlex::testing::ScopedToolHome env{"CODEX_HOME", dir.path().c_str()};
    fs::path config = dir.path() / "config.toml";

    // The key is pasted into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    void with_key(const std::string& key) const { write_file(dir.path() / "auth.json", "{\"OPENAI_API_KEY\": \"" + key + "\"}"); }
    // Adds up the comparison results, 1 for each file whose name starts with config.toml.bak. and
    // 0 for the others.
    std::size_t backups() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename().string().starts_with("config.toml.bak.");
        return n;
    }
};

// Each case writes its before text, runs the repair and compares the file byte for byte. In
// managed tables the key is added when absent and forced to true over false or a string. In the
// user's tables it is added only where it is absent and the table has the expected shape; an
// explicit false or an env_key leaves the table alone.
TEST_F(CodexAuthRepair, EditsKeepCommentsAndLayoutAndRespectTheUsersFalse) {
    with_key("sk-live");
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // equal to before: nothing written
    };
    // An unrelated table behind the repaired one shows that a new key lands directly after the
    // last key of its own table, before the blank line, and not at the end of the file.
    const std::string tail = "\n[other] # kept\nk = 1\n";
    // The cases also fix the placement for each TOML style: with dotted keys the new line follows
    // the last p. key and precedes the "# end" comment, while in an inline table the new entry
    // goes first inside the braces. A file without a final newline does not gain one.
    const Case cases[] = {
        {"ours without the key",
         "# mine\nmodel = \"m\"\n\n[model_providers.tl]\nname = \"tl\"  # ours\nx_tarnlex_managed = true\n" + tail,
         "# mine\nmodel = \"m\"\n\n[model_providers.tl]\nname = \"tl\"  # ours\nx_tarnlex_managed = true\nrequires_openai_auth = true\n" + tail},
        {"ours with false",
         "[model_providers.tl]\n  requires_openai_auth = false # was off\n  x_tarnlex_managed = true\n" + tail,
         "[model_providers.tl]\n  requires_openai_auth = true  # was off\n  x_tarnlex_managed = true\n" + tail},
        {"ours with a text",
         "[model_providers.tl]\nx_tarnlex_managed = true\nrequires_openai_auth = \"yes\"",
         "[model_providers.tl]\nx_tarnlex_managed = true\nrequires_openai_auth = true"},
        {"user's of the shape without the key",
         "[model_providers.p]\nname = \"p\"\nbase_url = \"https://x\"\n\n# next\n[model_providers.q]\nname = \"other\"\n",
         "[model_providers.p]\nname = \"p\"\nbase_url = \"https://x\"\nrequires_openai_auth = true\n\n# next\n[model_providers.q]\nname = \"other\"\n"},
        {"user's explicit false", "[model_providers.p]\nname = \"p\"\nrequires_openai_auth = false\n",
         "[model_providers.p]\nname = \"p\"\nrequires_openai_auth = false\n"},
        {"user's with another key", "[model_providers.p]\nname = \"p\"\nenv_key = \"K\"\n",
         "[model_providers.p]\nname = \"p\"\nenv_key = \"K\"\n"},
        {"dotted keys", "[model_providers]\np.name = \"p\"\np.base_url = \"u\"\n# end\n",
         "[model_providers]\np.name = \"p\"\np.base_url = \"u\"\np.requires_openai_auth = true\n# end\n"},
        {"inline table", "model_providers.p = { name = \"p\", base_url = \"u\" } # inline\n",
         "model_providers.p = { requires_openai_auth = true, name = \"p\", base_url = \"u\" } # inline\n"},
    };
    for (const auto& c : cases) {
        write_file(config, c.before);
        auto repaired = repair_codex_auth_declarations();
        ASSERT_TRUE(repaired) << c.name << ": " << repaired.error();
        // The returned flag must say whether the file changed, so cases with equal before and
        // after texts expect false.
        EXPECT_EQ(*repaired, c.after != c.before) << c.name;
        EXPECT_EQ(read_file(config), c.after) << c.name;
    }
    // Six of the eight cases rewrite the file in the same directory, but the check asks for only
    // one backup and so does not pin how many are kept.
    EXPECT_GE(backups(), 1u);  // the writer backs the file up first
}

// Goes through the reasons to do nothing: the value is already true, the API key is empty or
// blank, auth.json is absent, or there is no config.toml.
TEST_F(CodexAuthRepair, NothingToDoLeavesTheFileUntouched) {
    const std::string text = "[model_providers.tl]\nx_tarnlex_managed = true\nrequires_openai_auth = true\n";
    write_file(config, text);
    // Backdating by an hour makes even a rewrite with identical bytes visible in the modification
    // time.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(config, stamp);
    with_key("sk-live");
    EXPECT_EQ(repair_codex_auth_declarations(), false);
    const std::string missing = "[model_providers.tl]\nx_tarnlex_managed = true\n";
    // This text would be repaired if a usable key were present, as the first case of the table
    // test shows, so from here on only the state of auth.json holds the repair back.
    write_file(config, missing);
    fs::last_write_time(config, stamp);
    for (const char* key : {"", "   "}) {
        with_key(key);
        EXPECT_EQ(repair_codex_auth_declarations(), false) << "key '" << key << "'";
    }
    fs::remove(dir.path() / "auth.json");
    EXPECT_EQ(repair_codex_auth_declarations(), false);
    // The time was set once before the loop, so this one check covers the empty key, the blank key
    // and the missing auth.json together.
    EXPECT_EQ(fs::last_write_time(config), stamp);
    EXPECT_EQ(read_file(config), missing);
    EXPECT_EQ(backups(), 0u);
    fs::remove(config);
    with_key("sk-live");
    EXPECT_EQ(repair_codex_auth_declarations(), false);
    // A missing config.toml must not be created, even though a usable key is now present.
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(CodexAuthRepair, AFileThatDoesNotParseIsAReasonAndStaysAsItWas) {
    with_key("sk-live");
    // The table header lacks its closing bracket, so parsing fails before anything is written;
    // that is why no backup is expected either.
    const std::string broken = "[model_providers.tl\nx_tarnlex_managed = true\n";
    write_file(config, broken);
    auto repaired = repair_codex_auth_declarations();
    ASSERT_FALSE(repaired);
    EXPECT_TRUE(repaired.error().starts_with("解析 config.toml 失败")) << repaired.error();
    EXPECT_EQ(read_file(config), broken);
    EXPECT_EQ(backups(), 0u);
}

// The real Codex CLI from npm still loads the repaired file.
TEST_F(CodexAuthRepair, CodexLoadsTheRepairedFile) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    // A skip reason means the tools cannot be used here and the test does not count; a failed
    // install without one is a test failure.
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    with_key("sk-live");
    write_file(config,
               "# ours\n[mcp_servers.kept-server]\ncommand = \"node\"\nargs = [\"-e\", \"0\"]\n\n"
               "[model_providers.tl]\nname = \"tl\"\nbase_url = \"http://127.0.0.1:9/v1\"\nwire_api = \"responses\"\n"
               "x_tarnlex_managed = true\n");
    // The repair must report a change first, otherwise the CLI would only be loading the original
    // text.
    ASSERT_EQ(repair_codex_auth_declarations(), true);
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "codex").string());
    // To list kept-server the CLI has to read config.toml, so finding that name in the output
    // shows that the repaired file was accepted.
    cmd.args = {"mcp", "list"};
    cmd.cwd = dir.path();
    cmd.set_env("CODEX_HOME", dir.path().string());
    cmd.set_env("HOME", dir.path().string());
    // Drops OpenAI settings inherited from the machine, so that the run depends only on the files
    // in the temporary directory.
    cmd.env_remove = {"OPENAI_API_KEY", "OPENAI_BASE_URL"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << out->stdout_data << out->stderr_data;
    EXPECT_NE(out->stdout_data.find("kept-server"), std::string::npos) << out->stdout_data << out->stderr_data;
}

}  // namespace
}  // namespace tarnlex::startup
