// Each tool's home follows its variable as the agent children will see it: set-up puts a numbered
// instance's folders only into the child-environment overrides, so the process environment here
// holds a decoy that must never be read. The provider's own store follows the same home.
#include <gtest/gtest.h>

#include <optional>

#include "providers/claude_code/transcript_store.h"
#include "providers/codebuddy/session_store.h"
#include "providers/codex/rollout_files.h"
#include "providers/gemini/chat_store.h"
#include "providers/grok/session_store.h"
#include "providers/kimi_code/session_store.h"
#include "providers/pi/session_store.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using tarnlex::Fallible;
using tarnlex::Result;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;

namespace {

// One variable setting with the home it must lead to. The two function pointers let a single loop
// check both the tool's home and the provider's store, which has to lie under that same home.
struct HomeCase {
    const char* variable;
    // Removed and empty are different cases: for CLAUDE_CONFIG_DIR, removal gives "~/.claude"
    // while "" gives an empty path.
    std::optional<std::string> override_value;  // none: removed for children
    std::string expected;                       // "~/" stands for the test's home folder
    Fallible<fs::path> (*home)();
    Result<fs::path> (*store)();
    const char* store_folder;  // the store's folder under the home
};

namespace providers = tarnlex::providers;
namespace workspace = tarnlex::workspace;

// The rules differ by tool. Claude and Codex take the value as it stands, even when empty, but
// Codex falls back to its default for bytes that are not UTF-8. Gemini treats empty as unset. Grok
// and Kimi trim first, so " /o/grok\t" becomes "/o/grok". CodeBuddy and Pi treat a blank value as
// unset but otherwise keep the spaces, so "/o/pi " stays as it is.
const HomeCase kHomeCases[] = {
    {"CLAUDE_CONFIG_DIR", "/o/claude", "/o/claude", workspace::claude_config_dir, providers::claude_code::config_dir, ""},
    {"CLAUDE_CONFIG_DIR", "", "", workspace::claude_config_dir, providers::claude_code::config_dir, ""},
    {"CLAUDE_CONFIG_DIR", std::nullopt, "~/.claude", workspace::claude_config_dir, providers::claude_code::config_dir, ""},
    {"CODEX_HOME", "/o/codex", "/o/codex", workspace::codex_home, providers::codex::sessions_root, "sessions"},
    {"CODEX_HOME", "", "", workspace::codex_home, providers::codex::sessions_root, "sessions"},
    {"CODEX_HOME", "/o/\xff", "~/.codex", workspace::codex_home, providers::codex::sessions_root, "sessions"},
    {"GEMINI_HOME", "/o/gemini", "/o/gemini", workspace::gemini_home, providers::gemini::tmp_root, "tmp"},
    {"GEMINI_HOME", "", "~/.gemini", workspace::gemini_home, providers::gemini::tmp_root, "tmp"},
    {"GROK_HOME", " /o/grok\t", "/o/grok", workspace::grok_home, providers::grok::grok_sessions_dir, "sessions"},
    {"GROK_HOME", "  ", "~/.grok", workspace::grok_home, providers::grok::grok_sessions_dir, "sessions"},
    {"KIMI_CODE_HOME", " /o/kimi ", "/o/kimi", workspace::kimi_home, providers::kimi_code::sessions_root, "sessions"},
    {"KIMI_CODE_HOME", " ", "~/.kimi-code", workspace::kimi_home, providers::kimi_code::sessions_root, "sessions"},
    {"KIMI_CODE_HOME", std::nullopt, "~/.kimi-code", workspace::kimi_home, providers::kimi_code::sessions_root, "sessions"},
    {"CODEBUDDY_CONFIG_DIR", " /o/cb", " /o/cb", workspace::codebuddy_home, providers::codebuddy::projects_root, "projects"},
    {"CODEBUDDY_CONFIG_DIR", "\t", "~/.codebuddy", workspace::codebuddy_home, providers::codebuddy::projects_root, "projects"},
    {"PI_CODING_AGENT_DIR", "/o/pi ", "/o/pi ", workspace::pi_agent_dir, providers::pi::sessions_root, "sessions"},
    {"PI_CODING_AGENT_DIR", " ", "~/.pi/agent", workspace::pi_agent_dir, providers::pi::sessions_root, "sessions"},
};

}  // namespace

TEST(ToolHomes, EachToolReadsOnlyTheChildEnvironmentByItsOwnRule) {
    TempDir home;
    // The default homes are built from HOME, so it points to a temporary folder and not to the
    // real user's.
    ScopedEnv home_env{"HOME", home.path().c_str()};
    for (const auto& c : kHomeCases) {
        ScopedToolHome tool_home_env{c.variable, c.override_value};
        // Dropping both characters of "~/" matters: appending a path that begins with "/" would
        // replace the home folder instead of extending it.
        const fs::path expected = c.expected.starts_with("~/") ? home.path() / c.expected.substr(2) : fs::path(c.expected);
        // Keeps a removed variable apart from an empty one in failure messages.
        const std::string label = std::string(c.variable) + "=" + c.override_value.value_or("(removed)");

        auto tool_home = c.home();
        ASSERT_TRUE(tool_home.has_value()) << label;
        EXPECT_EQ(*tool_home, expected) << label;
        auto store = c.store();
        ASSERT_TRUE(store.has_value()) << label;
        // An empty folder name is not appended, since that would add a trailing slash and the
        // paths would no longer compare equal. With an empty home, the Codex store is the relative
        // path "sessions".
        EXPECT_EQ(*store, *c.store_folder ? expected / c.store_folder : expected) << label;
    }
}
