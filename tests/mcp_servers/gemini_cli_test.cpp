// Gemini CLI's dialect on documents: one scope, the entry's own disabled mark.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/gemini_cli/servers.h"

namespace tarnlex::mcp_servers::gemini_cli {
namespace {

json doc_of(const char* text) { return core::parse_json_or_throw(text); }

// Strictness differs by field. A number among the headers is just dropped, leaving {"s": "v"}, but
// a number in env, a non-boolean disabled or a null command empties the whole list, good entries
// included.
TEST(GeminiCliServers, ListIsSortedByteWiseAndEmptiedByOneBadEntry) {
    auto doc = doc_of(R"({"mcpServers": {"a": {"command": "x", "disabled": true}, "B": {"type": "sse", "endpoint": "e"},
                                         "c": {"headers": {"s": "v", "n": 2}}}})");
    auto rows = list(doc);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "B");
    EXPECT_EQ(rows[0].server_type, "sse");
    // Only "url" is read; "endpoint" is not taken as another name for it.
    EXPECT_EQ(rows[0].url, "");
    EXPECT_TRUE(rows[1].disabled);
    EXPECT_EQ(rows[1].scope, "user");
    // "c" has neither type nor command, and an entry without a command counts as http.
    EXPECT_EQ(rows[2].server_type, "http");
    EXPECT_EQ(rows[2].headers, (StringMap{{"s", "v"}}));
    for (const char* bad : {R"({"mcpServers": {"a": {"env": {"K": 1}}}})", R"({"mcpServers": {"a": {"disabled": "y"}}})",
                            R"({"mcpServers": {"a": {"command": null}}})", R"({"mcpServers": null})", R"([1])"})
        EXPECT_TRUE(list(doc_of(bad)).empty()) << bad;
}

TEST(GeminiCliServers, EditsKeepTheRestOfTheFile) {
    // A null section is treated as absent by add, which puts an object in its place; "theme"
    // checks that the other keys survive.
    json doc = doc_of(R"({"theme": "x", "mcpServers": null})");
    ASSERT_TRUE(add(doc, "s", StdioServer{"node", {}, {}}));
    ASSERT_TRUE(add(doc, "h", RemoteServer{"http", "u", {}}));
    EXPECT_EQ(core::dump_json(doc), R"({"mcpServers":{"h":{"type":"http","url":"u"},"s":{"args":[],"command":"node"}},"theme":"x"})");
    EXPECT_EQ(add(doc, "s", StdioServer{"n", {}, {}}).error(), "Server \"s\" 已存在");
    ASSERT_TRUE(toggle(doc, "s", true));
    // An update differs from an add: it writes "env" even when empty, where the new entry above
    // had none, and it keeps the true disabled mark through the rename.
    ASSERT_TRUE(update(doc, "s", "t", StdioServer{"n2", {}, {}}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["t"]), R"({"args":[],"command":"n2","disabled":true,"env":{}})");
    ASSERT_TRUE(toggle(doc, "t", false));
    ASSERT_TRUE(update(doc, "t", "t", RemoteServer{"sse", "u", {{"a", "b"}}}));
    // Nothing of the stdio entry remains: command, args and env are gone after the change of kind,
    // and no disabled key is carried over once the server was enabled.
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["t"]), R"({"headers":{"a":"b"},"type":"sse","url":"u"})");
    ASSERT_TRUE(toggle(doc, "h", false));  // no mark: unchanged
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["h"]), R"({"type":"http","url":"u"})");
    // A rename must not overwrite another server. Keeping the same name, as in the update from "t"
    // to "t" above, is not a clash.
    EXPECT_EQ(update(doc, "t", "h", StdioServer{"x", {}, {}}).error(), "Server \"h\" 已存在");
    EXPECT_EQ(update(doc, "zz", "q", StdioServer{"x", {}, {}}).error(), "Server \"zz\" 不存在");
    ASSERT_TRUE(remove(doc, "h"));
    EXPECT_EQ(remove(doc, "h").error(), "Server \"h\" 不存在");

    // With no section at all, toggle names the missing server, while remove and update name the
    // missing section.
    json empty = json::object();
    EXPECT_EQ(toggle(empty, "a", true).error(), "Server \"a\" 不存在");
    EXPECT_EQ(remove(empty, "a").error(), "未找到 mcpServers 配置");
    EXPECT_EQ(update(empty, "a", "a", StdioServer{}).error(), "未找到 mcpServers 配置");
    // What cannot take a new entry is refused, not replaced.
    for (const char* odd : {R"([1])", R"({"mcpServers": [1]})"}) {
        json d = doc_of(odd);
        EXPECT_FALSE(add(d, "s", StdioServer{"n", {}, {}})) << odd;
        // Compared with a freshly parsed copy, so a refusal that had already altered the document
        // would fail here.
        EXPECT_EQ(d, doc_of(odd));
    }
    // A number has no place for a disabled mark, so the toggle fails instead of turning the entry
    // into an object.
    json scalar_entry = doc_of(R"({"mcpServers": {"s": 5}})");
    EXPECT_FALSE(toggle(scalar_entry, "s", true));
}

}  // namespace
}  // namespace tarnlex::mcp_servers::gemini_cli
