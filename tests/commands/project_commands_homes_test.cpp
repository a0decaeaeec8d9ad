// The slash-command scan through its command takes CodeBuddy's and Pi's user folders as set-up
// sets them for a numbered instance (children's environment only), never from the process's.
#include <gtest/gtest.h>

#include <optional>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::commands {
namespace {

using nlohmann::json;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// One scan: the tool, the variable that moves its folder, the value to give it, and the complete
// list of command names expected back.
struct Case {
    const char* tool;
    const char* variable;
    std::optional<std::string> home;  // under the temp folder; none: removed for children
    std::vector<std::string> names;
};

// The instance folders and the default folders hold differently named entries, so the names in an
// answer show which folder was scanned.
TEST(ProjectCommandHomes, InstanceFoldersOfCodeBuddyAndPi) {
    TempDir dir;
    // The default folders are looked up under HOME, so it has to point into the temp folder before
    // the scans run.
    ScopedEnv home_env{"HOME", (dir / "home").c_str()};
    const auto project = dir / "proj";
    // A Markdown file is listed under its name without the extension, so buddy.md gives "buddy". A
    // skill is listed under its folder's name, and its front matter marks it as one the user can
    // call.
    write_file(dir / "instance-2/codebuddy/commands/buddy.md", "Buddy\n");
    write_file(dir / "instance-2/pi/prompts/pp.md", "Pi\n");
    write_file(dir / "home/.codebuddy/skills/default-skill/SKILL.md", "---\nuser-invocable: true\n---\n");
    write_file(dir / "home/.pi/agent/skills/default-skill/SKILL.md", "---\nuser-invocable: true\n---\n");

    const Case cases[] = {
        {"codebuddy", "CODEBUDDY_CONFIG_DIR", "instance-2/codebuddy", {"buddy"}},
        {"codebuddy", "CODEBUDDY_CONFIG_DIR", "", {"default-skill"}},  // blank: the default folder
        {"codebuddy", "CODEBUDDY_CONFIG_DIR", std::nullopt, {"default-skill"}},
        {"pi", "PI_CODING_AGENT_DIR", "instance-2/pi", {"pp"}},
        {"pi", "PI_CODING_AGENT_DIR", std::nullopt, {"default-skill"}},
    };
    ipc::Dispatcher dispatcher;
    // An application state with nothing filled in is enough, as the scan reads folders and no
    // database.
    dispatcher.shared().manage(std::make_shared<startup::AppState>());
    ipc::Registrar reg(dispatcher);
    register_project_file_commands(reg);
    ipc::TestTransport transport(dispatcher);
    for (const auto& c : cases) {
        std::optional<std::string> value;
        // Three cases are told apart: no home leaves value unset, an empty home becomes a single
        // space to stand for a blank setting, and anything else becomes a path under the temp
        // folder.
        if (c.home) value = c.home->empty() ? " " : (dir / *c.home).string();
        // Scoped to one round of the loop, so a setting is undone before the next case applies its
        // own.
        ScopedToolHome tool_home{c.variable, value};
        const auto reply = transport.call("scan_project_commands", json{{"projectPath", project.string()}, {"providerId", c.tool}});
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::resolved) << reply.message;
        std::vector<std::string> names;
        for (const auto& command : core::parse_json_or_throw(reply.json)) names.push_back(command.at("name").template get<std::string>());
        // The whole list is compared, so an instance folder must replace the default one: with
        // instance-2/codebuddy set, "buddy" is expected without "default-skill" beside it.
        EXPECT_EQ(names, c.names) << c.tool << " " << value.value_or("(removed)");
    }
}

}  // namespace
}  // namespace tarnlex::commands
