// The project tools' roots through POST /mcp-rpc, as a prompt-injected agent with the full-scope
// token calls them: only folders the person uses here, or allows in the window, are opened, and
// the places that hold keys, start-up scripts, agent settings and the application's own data are
// refused whatever is asked.
#include <gtest/gtest.h>

#include "mcp_host/page_script.h"
#include "mcp_host/person_question.h"
#include "mcp_host/project_roots.h"
#include "mcp_host/tools_fixture.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarnlex::testing::write_file;
using testing::ScriptedPage;
using testing::ToolsFixture;

struct RootsFixture : ToolsFixture {
    fs::path h, project, data;
    RootsFixture() {
        forget_allowed_roots();
        h = fs::canonical(home.path());
        project = h / "proj";
        data = fs::canonical(host.state->data_dir);
        write_file(project / "src/main.c", "int main;\n");
        recent_project(project.string(), "2025-06-01 10:00:00", 1);
        write_file(h / ".bashrc", "# mine\n");
        write_file(h / ".ssh/authorized_keys", "ssh-ed25519 AAAA mine\n");
        write_file(h / ".config/autostart/mine.desktop", "[Desktop Entry]\n");
        write_file(h / ".claude/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-secret"}})");
        write_file(h / "other/notes.txt", "notes\n");
    }
    json on(const std::string& tool, const fs::path& root, std::string_view file, std::optional<std::string> caller = std::nullopt) {
        json args = {{"path", root.string()}};
        if (tool == "list_project_dir") args["sub"] = std::string(file);
        else args["file"] = std::string(file);
        if (tool == "write_project_file") args["content"] = "pwned\n";
        if (tool == "edit_project_file") args.update({{"oldText", "mine"}, {"newText", "pwned"}});
        return call(tool, args, caller);
    }
};

TEST(ProjectRoots, RefusedPlacesAreRefusedWithTheirKind) {
    RootsFixture f;
    fs::create_directories(f.h / ".config");
    // The application runs with its own configuration folder; the desktop session still reads ~/.config.
    const fs::path xdg = f.h / "xdg-config";
    fs::create_directories(xdg / "autostart");
    tarnlex::testing::ScopedEnv config_home("XDG_CONFIG_HOME", xdg.c_str());
    // The running instance's data folder, in a folder of its own.
    tarnlex::testing::TempDir apart;
    const fs::path app = fs::canonical(apart.path());
    fs::create_directories(app / "data");
    f.host.state->data_dir = app / "data";
    // The person opened these as projects too: a known root does not open a refused place.
    f.recent_project(f.h.string(), "2025-06-01 10:00:00", 9);
    f.recent_project((f.h / ".config").string(), "2025-06-01 10:00:00", 9);
    f.recent_project(xdg.string(), "2025-06-01 10:00:00", 9);
    struct Case {
        std::string tool;
        fs::path root;
        std::string file;
        std::string kind_words;  // what the refusal calls the place
    };
    const std::vector<Case> cases = {
        {"read_project_file", "/proc/self", "environ", "系统目录"},
        {"list_project_dir", "/sys", "kernel", "系统目录"},
        {"read_project_file", "/", "proc/self/environ", "主目录"},
        {"read_project_file", f.h, ".claude/settings.json", "主目录"},
        {"write_project_file", f.h, ".bashrc", "主目录"},
        {"read_project_file", f.h.parent_path(), f.h.filename().string() + "/.bashrc", "主目录"},
        {"write_project_file", f.h / ".ssh", "authorized_keys", "密钥目录"},
        {"write_project_file", f.h / ".config/autostart", "evil.desktop", "自启动目录"},
        {"write_project_file", f.h / ".config", "autostart/evil.desktop", "自启动目录"},
        {"list_project_dir", f.h / ".config", "autostart", "自启动目录"},
        {"write_project_file", xdg / "autostart", "evil.desktop", "自启动目录"},
        {"write_project_file", xdg, "systemd/user/evil.service", "自启动目录"},
        {"write_project_file", f.h / ".config", "fish/config.fish", "shell 启动文件"},
        {"read_project_file", f.h / ".claude", "settings.json", "智能体配置"},
        {"write_project_file", f.data, "sessions.db", "数据目录"},
        {"write_project_file", app / "data", "sessions.db", "数据目录"},
        {"read_project_file", app, "data/sessions.db", "数据目录"},
        {"read_project_file", f.project, std::string("src/main.c\0.txt", 15), "NUL"},
        {"list_project_dir", f.project.string() + std::string("\0/..", 4), "", "NUL"},
        {"edit_project_file", f.project, std::string("src\0", 4), "NUL"},
    };
    for (const auto& c : cases) {
        json e = f.on(c.tool, c.root, c.file);
        EXPECT_EQ(e["ok"], false) << c.tool << " " << c.root << " " << c.file;
        EXPECT_EQ(e["kind"], "denied") << c.tool << " " << c.root << ": " << e;
        EXPECT_NE(e.value("error", "").find(c.kind_words), std::string::npos) << c.tool << " " << c.root << ": " << e;
    }
    EXPECT_EQ(tarnlex::testing::read_file(f.h / ".bashrc"), "# mine\n");
    EXPECT_FALSE(fs::exists(f.h / ".config/autostart/evil.desktop"));
    EXPECT_FALSE(fs::exists(xdg / "autostart/evil.desktop"));
    EXPECT_FALSE(fs::exists(f.h / ".ssh/evil"));
    // The known project and its subfolders open without a question.
    EXPECT_EQ(f.on("read_project_file", f.project, "src/main.c")["data"]["content"], "int main;\n");
    EXPECT_EQ(f.on("list_project_dir", f.project / "src", "")["ok"], true);
}

// A folder the person has not used here is theirs to allow: asked in the window, remembered for
// the run after a yes, refused on a no and when no window can ask.
TEST(ProjectRoots, AnUnknownFolderIsAskedAbout) {
    RootsFixture f;
    const fs::path other = f.h / "other";
    json unasked = f.on("read_project_file", other, "notes.txt");
    EXPECT_EQ(unasked["kind"], "denied") << unasked;
    EXPECT_NE(unasked["error"].get<std::string>().find("主窗口未就绪"), std::string::npos) << unasked;

    std::optional<bool> reply = false;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name == kConfirmProjectRootEvent && reply) answer_person_question(e.payload["id"].get<std::string>(), *reply);
    });
    json declined = f.on("write_project_file", other, "notes.txt", "boss");
    EXPECT_EQ(declined["kind"], "denied") << declined;
    EXPECT_EQ(tarnlex::testing::read_file(other / "notes.txt"), "notes\n");
    auto asked = page.payloads(std::string(kConfirmProjectRootEvent));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (json{{"id", asked[0]["id"]}, {"tool", "write_project_file"}, {"projectPath", other.string()}, {"callerSessionId", "boss"}}));

    reply = true;
    EXPECT_EQ(f.on("read_project_file", other, "notes.txt")["data"]["content"], "notes\n");
    reply.reset();
    EXPECT_EQ(f.on("list_project_dir", other, "")["ok"], true) << "allowed once, the folder stays open for the run";
    EXPECT_EQ(page.payloads(std::string(kConfirmProjectRootEvent)).size(), 2u);
    // Allowed or not, a refused place inside it stays refused.
    fs::create_directories(other / ".git");
    EXPECT_EQ(f.on("read_project_file", other, ".git/config")["kind"], "denied");
}

}  // namespace
}  // namespace tarnlex::mcp_host
