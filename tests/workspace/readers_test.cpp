// Every reader over the same bad files, on this machine and over sshd: what each gives, and that
// no modifying command ever replaces a file its reader could not take.
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "mcp_servers/claude_code/servers.h"
#include "mcp_servers/gemini_cli/servers.h"
#include "workspace/config_files.h"
#include "workspace/workspace_suite.h"

namespace tarnlex::workspace::test {
namespace {

namespace fs = std::filesystem;

// One reader's answer in a comparable form: "none", "text", "error" or the JSON value.
template <class T>
std::string summary(const Fallible<T>& r) {
    if (!r) return "error";
    if constexpr (std::is_same_v<T, json>) return core::dump_json(*r);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return r->has_value() ? "text" : "none";
    else return "?";
}

struct Reader {
    std::string name;
    std::function<std::string(ssh::SshConnectionPool&, std::string_view)> read;
};

FileAddress generic_here(const fs::path& home) { return {home / "cfg/f.json", BuiltinExpr("$HOME/cfg/f.json"), "f.json"}; }

// The files the readers read, relative to a home folder.
const std::vector<std::string> kFiles = {"cfg/f.json", ".claude.json", ".gemini/settings.json",
                                         ".gemini/config/mcp_config.json"};

struct Case {
    std::string name;
    std::optional<std::string> content;  // none: missing
    bool directory = false;
    bool mode_000 = false;
    // Answers in reader order (text, json, json_for_edit, claude_json, gemini, antigravity
    // for edit, antigravity), locally and remotely.
    std::vector<std::string> local, remote;
};

TEST_F(WorkspaceSuite, EveryReaderOnEveryBadFile) {
    const fs::path here = local_home();
    std::vector<Reader> readers = {
        {"read_text", [&](auto& p, auto ws) { return summary(read_text(p, ws, generic_here(here))); }},
        {"read_json", [&](auto& p, auto ws) { return summary(read_json(p, ws, generic_here(here))); }},
        {"read_json_for_edit", [&](auto& p, auto ws) { return summary(read_json_for_edit(p, ws, generic_here(here))); }},
        {"read_claude_json", [](auto& p, auto ws) { return summary(read_claude_json(p, ws)); }},
        {"read_gemini_settings", [](auto& p, auto ws) { return summary(read_gemini_settings(p, ws)); }},
        {"antigravity_for_edit",
         [](auto& p, auto ws) { return summary(read_antigravity_mcp_config_for_edit(p, ws, std::nullopt)); }},
        {"antigravity", [](auto& p, auto ws) { return core::dump_json(read_antigravity_mcp_config(p, ws, std::nullopt)); }},
    };
    std::vector<Case> cases = {
        {"missing", std::nullopt, false, false,
         {"none", "{}", "{}", "{}", "{}", "{}", "{}"}, {"none", "{}", "{}", "{}", "{}", "{}", "{}"}},
        {"blank", "", false, false,
         {"text", "{}", "{}", "{}", "{}", "{}", "{}"}, {"text", "{}", "{}", "{}", "{}", "{}", "{}"}},
        {"white space", " \n\t\n", false, false,
         {"text", "{}", "{}", "{}", "{}", "{}", "{}"}, {"text", "{}", "{}", "{}", "{}", "{}", "{}"}},
        // The JSON parser skips a leading byte-order mark, so every reader on both sides takes
        // the document (a read-modify-write drops the mark).
        {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false, false,
         {"text", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
         {"text", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}"}},
        // The remote reader only takes regular files, so a folder there reads as missing; the
        // write then refuses the folder (below).
        {"folder", std::nullopt, true, false,
         {"error", "error", "error", "error", "error", "error", "{}"},
         {"none", "{}", "{}", "{}", "{}", "{}", "{}"}},
        {"not UTF-8", "{\"a\":\"\xff\"}", false, false,
         {"error", "error", "error", "error", "error", "error", "{}"},
         {"error", "error", "error", "error", "error", "error", "{}"}},
        {"unparsable", "{\"a\":", false, false,
         {"text", "{}", "error", "error", "error", "error", "{}"},
         {"text", "{}", "error", "error", "error", "error", "{}"}},
        {"array", "[1]", false, false,
         {"text", "[1]", "[1]", "[1]", "[1]", "[1]", "[1]"}, {"text", "[1]", "[1]", "[1]", "[1]", "[1]", "[1]"}},
    };
    // Mode 000 only keeps out a user who is not root.
    if (::geteuid() != 0)
        cases.push_back({"mode 000", "{}", false, true,
                         {"error", "error", "error", "error", "error", "error", "{}"},
                         {"error", "error", "error", "error", "error", "error", "{}"}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& home : {local_home(), remote_home()})
            for (const auto& file : kFiles) {
                fs::remove_all(home / file);
                if (c.directory) fs::create_directories(home / file);
                if (c.content) tarnlex::testing::write_file(home / file, *c.content);
                if (c.mode_000) ::chmod((home / file).c_str(), 0);
            }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            EXPECT_EQ(readers[i].read(pool(), "local"), c.local[i]) << readers[i].name << " locally";
            EXPECT_EQ(readers[i].read(pool(), kRemote), c.remote[i]) << readers[i].name << " remotely";
        }
        if (!c.directory) {
            auto local = read_json_or_empty(local_home() / ".claude.json");
            EXPECT_EQ(summary(local), c.local[3]) << "read_json_or_empty";
        }

        // A modifying command on a file its reader refused (or that is not an object) leaves it
        // exactly as it was: the same bytes, or the same empty folder.
        for (const std::string& ws : {std::string("local"), kRemote}) {
            const auto& want = ws == "local" ? c.local : c.remote;
            const fs::path home = ws == "local" ? local_home() : remote_home();
            auto state_of = [&](const std::string& file) {
                if (c.directory) return std::string(fs::is_empty(home / file) ? "empty folder" : "filled folder");
                if (c.mode_000) ::chmod((home / file).c_str(), 0600);
                auto text = tarnlex::testing::read_file(home / file);
                if (c.mode_000) ::chmod((home / file).c_str(), 0);
                return text;
            };
            const auto stdio = mcp_servers::StdioServer{"node", {}, {}};
            if (c.directory || want[3] == "error" || want[3] == "[1]") {
                auto before = state_of(".claude.json");
                EXPECT_FALSE(mcp_servers::claude_code::add_server(pool(), ws, "s", stdio, "user", std::nullopt)) << ws;
                EXPECT_EQ(state_of(".claude.json"), before) << ws;
                EXPECT_FALSE(fs::exists(home / ".claude.json.bak")) << ws;
            }
            if (c.directory || want[4] == "error" || want[4] == "[1]") {
                auto before = state_of(".gemini/settings.json");
                EXPECT_FALSE(mcp_servers::gemini_cli::add_server(pool(), ws, "s", stdio)) << ws;
                EXPECT_EQ(state_of(".gemini/settings.json"), before) << ws;
            }
        }
    }
}

}  // namespace
}  // namespace tarnlex::workspace::test
