// Editing config.toml keeps the user's text: comments, order and quoting stay wherever the
// keys we manage are not, and what cannot be edited in place is written afresh but still right.
#include <functional>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "codex_config/config_edit.h"
#include "codex_config/document.h"

namespace tarnlex::codex_config {
namespace {

// The expected texts below are made by searching this sample, so rewording it can move or break
// those edits. The managed section sits between two user servers, so removing it shows whether its
// neighbours survive, and the array spans lines with a comment inside to test replacing a whole
// value.
const std::string kUserText = R"(# my Codex settings
model = "o3"  # favourite
model_provider = "openai"
approval_policy = "on-request"

# work profile
[profiles.work]
model = "gpt-5"   # for work

[mcp_servers.docs]
command = "npx"
args = [
  "-y",   # quiet
  "docs-server",
]
env = { TOKEN_FILE = "~/t" }

# managed by Tarnlex
[model_providers.tarnlex]
name = "Relay"
base_url = "https://relay.example/v1"
x_tarnlex_managed = true

[mcp_servers.other]
command = "uvx"
)";

struct Case {
    std::string what;
    std::string original;
    // Applied to the parsed document, never to the text; the editor has to work out from the
    // result which lines to touch.
    std::function<void(toml::table&)> change;
    std::string expected;  // empty: only checked to parse to the changed document
};

TEST(CodexConfigEdit, OnlyTheChangedKeysAreRewritten) {
    // Expected texts are compared byte for byte, so stray changes to spacing, comments or line
    // ends fail too. A new top-level key must land above the first section header, or TOML would
    // read it as part of that section.
    const std::vector<Case> cases = {
        {"a changed value keeps its line's key and comment", kUserText,
         [](toml::table& t) { t.insert_or_assign("model_provider", "tarnlex"); },
         [] {
             std::string s = kUserText;
             // 8 is the length of "openai" with its two quotes; the key and the trailing comment
             // stay outside the replaced span.
             s.replace(s.find("\"openai\""), 8, "\"tarnlex\"");
             return s;
         }()},
        {"a removed managed section goes with its lines only", kUserText,
         [](toml::table& t) { t["model_providers"].as_table()->erase("tarnlex"); },
         [] {
             std::string s = kUserText;
             const auto from = s.find("[model_providers.tarnlex]");
             // The cut runs from the header up to the next one, taking the blank line between
             // them. The comment above the managed header is not part of the section and stays.
             s.erase(from, s.find("[mcp_servers.other]") - from);
             return s;
         }()},
        {"a removed key", kUserText, [](toml::table& t) { t.erase("approval_policy"); },
         [] {
             std::string s = kUserText;
             s.erase(s.find("approval_policy"), std::string("approval_policy = \"on-request\"\n").size());
             return s;
         }()},
        {"a new key joins its section", kUserText,
         [](toml::table& t) { t["mcp_servers"]["docs"].as_table()->insert("enabled", false); },
         [] {
             std::string s = kUserText;
             // The search finds the newline that ends the env line, and + 1 steps past it, so the
             // key lands right under env and the blank line still follows.
             s.insert(s.find("\n\n# managed by Tarnlex") + 1, "enabled = false\n");
             return s;
         }()},
        {"a new top-level key follows the last one", kUserText, [](toml::table& t) { t.insert("model_reasoning_effort", "high"); },
         [] {
             std::string s = kUserText;
             // The same step places the key below approval_policy and before [profiles.work],
             // where it is still top-level.
             s.insert(s.find("\n\n# work profile") + 1, "model_reasoning_effort = \"high\"\n");
             return s;
         }()},
        {"a new server is appended as a section", kUserText,
         [](toml::table& t) {
             // command is given first but args is written first, because toml::table keeps its
             // keys sorted. The nested env becomes a section of its own after the server's plain
             // keys.
             t["mcp_servers"].as_table()->insert("new", toml::table{{"command", "node"}, {"args", toml::array{"x.js"}},
                                                                    {"env", toml::table{{"K", "v"}}}});
         },
         kUserText + "\n[mcp_servers.new]\nargs = [ \"x.js\" ]\ncommand = \"node\"\n\n[mcp_servers.new.env]\nK = \"v\"\n"},
        {"a changed inline table and multi-line array", kUserText,
         [](toml::table& t) {
             auto& docs = *t["mcp_servers"]["docs"].as_table();
             docs.insert_or_assign("args", toml::array{"-y"});
             docs.insert_or_assign("env", toml::table{{"TOKEN_FILE", "/t"}});
         },
         [] {
             std::string s = kUserText;
             const auto from = s.find("args = [");
             // The whole multi-line value goes, its "# quiet" comment included, and a single line
             // takes its place.
             s.replace(from, s.find("env = {") - from, "args = [ \"-y\" ]\n");
             // An env that was inline stays inline, unlike the env of a newly added server, so
             // only the braces' content differs.
             s.replace(s.find("{ TOKEN_FILE = \"~/t\" }"), std::string("{ TOKEN_FILE = \"~/t\" }").size(), "{ TOKEN_FILE = \"/t\" }");
             return s;
         }()},
        {"keys into a file with only sections", "# top\n[a]\nk = 1\n",
         [](toml::table& t) { t.insert("model", "m"); }, "# top\nmodel = \"m\"\n[a]\nk = 1\n"},
        {"line ends stay CRLF", "a = 1\r\n# c\r\nb = 2\r\n", [](toml::table& t) { t.insert_or_assign("b", 3); },
         "a = 1\r\n# c\r\nb = 3\r\n"},
        {"a key for a table of dotted keys is written afresh", "p.a = 1\n[p.q]\nz = 1\n",
         [](toml::table& t) { t["p"].as_table()->insert("b", 2); }, ""},
        {"a changed array of tables is written afresh", "[[arr]]\nx = 1\n[[arr]]\nx = 2\n",
         [](toml::table& t) { t["arr"].as_array()->push_back(toml::table{{"x", 3}}); }, ""},
        {"a key into a table made by its sub-table's header", "[mcp_servers.a]\ncommand = \"x\"\n",
         [](toml::table& t) { t["mcp_servers"].as_table()->insert("flag", true); },
         "[mcp_servers.a]\ncommand = \"x\"\n\n[mcp_servers]\nflag = true\n"},
        {"an unparsable original is written afresh", "model = \n[broken", [](toml::table& t) { t.insert("k", 1); },
         "k = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The broken original parses to nothing and falls back to an empty table, so its changed
        // document holds just k = 1.
        toml::table doc = parse_config_text(c.original).value_or(toml::table{});
        c.change(doc);
        // The editor receives the old text and the wanted document, with no list of changes.
        auto text = edit_config_text(c.original, doc);
        ASSERT_TRUE(text) << text.error();
        if (!c.expected.empty()) {
            EXPECT_EQ(*text, c.expected);
        }
        // Runs for every case, and is the only check on the result for the dotted-key and
        // array-of-tables cases, whose layout is left open: the text must parse back to the
        // document asked for.
        auto again = parse_config_text(*text);
        ASSERT_TRUE(again) << again.error() << "\n" << *text;
        EXPECT_TRUE(same_config(*again, doc)) << *text;
    }
}

}  // namespace
}  // namespace tarnlex::codex_config
