// The browser tools of the catalogue: their descriptions, input schemas, and the params the host
// receives for what a client sends, or the decoder's refusal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp_server/scripted_bridge.h"
#include "mcp_server/tool_catalogue.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;

// Checks the browser tools of the catalogue from both ends: what a client reads, and what the host
// gets. The first test looks entries up by name through tool_entry and compares counts, text
// lengths and pieces of the input schemas with fixed values. The second sends arguments through
// the catalogue's call with a scripted bridge in the host's place, and expects either one recorded
// bridge call or a refusal text and no bridge call. The two belong together, since the keys,
// bounds and defaults a schema announces are those a client relies on when the decoder judges its
// arguments.
json tool_entry(const std::string& name) {
    for (const auto& tool : tool_catalogue()->list())
        if (tool["name"] == name) return tool;
    // An unknown name gives JSON null. Reading a key of it gives null again, and
    // get<std::string>() on that throws, so a renamed tool fails the test instead of passing
    // unnoticed.
    return nullptr;
}

// The numbers are exact, so adding, dropping or rewording one of these tools means changing them
// here too. Sizes are in UTF-8 bytes, where a Chinese character such as 与 takes three.
TEST(BrowserToolCatalogue, FortyTwoToolsWithTheirDescriptionsAndSchemas) {
    auto tools = tool_catalogue()->list();
    // The total covers the whole catalogue: 75 - 42 leaves 33 tools without the browser_ prefix,
    // and a new one among those moves this number but not the next.
    EXPECT_EQ(tools.size(), 75u);
    std::size_t browser = 0;
    // starts_with answers a bool, which adds 1 or 0 to the count.
    for (const auto& tool : tools) browser += tool["name"].get<std::string>().starts_with("browser_");
    EXPECT_EQ(browser, 42u);
    // Byte lengths of the descriptions an agent reads (the platform clauses say what this host does).
    const std::vector<std::pair<std::string, std::size_t>> lengths = {
        {"browser_open", 2394},       {"browser_list_windows", 366}, {"browser_close", 625},    {"browser_share", 373},
        {"browser_navigate", 105},    {"browser_eval", 240},         {"browser_eval_result", 796}, {"browser_screenshot", 1084},
        {"browser_snapshot", 865},    {"browser_console", 241},      {"browser_network", 240},  {"browser_recording_get", 669},
        {"browser_recording_clear", 131}, {"browser_set_device", 2338}, {"browser_download", 478},
    };
    // The name is streamed because the two sizes alone would not tell which entry differs.
    for (const auto& [name, size] : lengths) EXPECT_EQ(tool_entry(name)["description"].get<std::string>().size(), size) << name;
    // This has to be a copy: tool_entry returns a temporary, and a reference into it would dangle
    // after this statement.
    auto open = tool_entry("browser_open")["inputSchema"]["properties"];
    EXPECT_EQ(open["url"]["description"].get<std::string>().size(), 85u);
    EXPECT_EQ(open["proxy"]["description"].get<std::string>().size(), 569u);
    EXPECT_EQ(open["device"]["description"].get<std::string>().size(), 1418u);
    EXPECT_EQ(tool_entry("browser_eval_result")["inputSchema"]["properties"]["timeout_ms"]["description"].get<std::string>().size(), 272u);
    // The field texts name the keys a client must send.
    auto wait = tool_entry("browser_wait_for")["inputSchema"]["properties"];
    // The text tells the agent to give either this or urlContains. The camel spelling matters,
    // because the decoder drops url_contains as an unknown key and the host then gets urlContains
    // as null.
    EXPECT_NE(wait["selector"]["description"].get<std::string>().find("与 urlContains 二选一"), std::string::npos);
    // The same holds for toBottom: a client that sends to_bottom gets no error, only a null
    // toBottom at the host.
    EXPECT_NE(tool_entry("browser_scroll")["inputSchema"]["properties"]["x"]["description"].get<std::string>().find("selector/toBottom"),
              std::string::npos);

    // The pointer is a JSON Pointer into the tool's inputSchema, and an empty one selects the
    // whole schema. The expected text is parsed before comparing, so its key order and spacing do
    // not matter.
    struct SchemaCase {
        std::string tool, pointer, expected;
    };
    // Some entries mirror decoder behaviour tested below. "accept" has the default true and a
    // plain boolean type: leaving it out gives true, while an explicit null is refused. "items" of
    // browser_storage_set has no type, and there even null goes through. Fields inside $defs carry
    // no "default": null, matching item records, whose absent optionals are left out and not sent
    // as null. The timeout_ms maximum is 2^64 - 1, the top of u64.
    const std::vector<SchemaCase> schemas = {
        {"browser_handle_dialog", "/properties/accept",
         R"({"default":true,"description":"true=接受(确认/OK)，false=取消(dismiss)。不设默认 true（防 dialog 卡死）。","type":"boolean"})"},
        {"browser_recording_replay", "/properties/actions",
         R"({"default":null,"description":"可选操作序列；不传则重放该窗当前录制缓冲。每项 {type:'click'|'input', selector, value?}。","items":{"type":"object"},"type":"array"})"},
        {"browser_recording_replay", "/required", R"(["label"])"},
        {"browser_set_cookies", "/properties/cookies/items", R"({"type":"object"})"},
        {"browser_set_cookies", "/required", R"(["label","cookies"])"},
        {"browser_storage_set", "/properties/items", R"({"description":"{ 键: 字符串值 } 对象，批量写入。"})"},
        {"browser_network_mock", "/required", R"(["label","rules"])"},
        {"browser_network_mock", "/properties/rules/items", R"({"$ref":"#/$defs/MockRule"})"},
        {"browser_network_mock", "/$defs/MockRule/required", R"(["urlPattern","action"])"},
        {"browser_network_mock", "/$defs/MockRule/properties/status",
         R"({"description":"fulfill 的 HTTP 状态码（默认 200）。","maximum":65535,"minimum":0,"type":["integer","null"]})"},
        {"browser_network_mock", "/$defs/MockRule/properties/headers", R"({"description":"fulfill 的额外响应头 {名:值}。"})"},
        {"browser_extract", "/$defs/ExtractField/properties/attr",
         R"({"description":"取该属性值（如 href/src/value）；缺省取元素文本。","type":["string","null"]})"},
        {"browser_download", "/required", R"(["label"])"},
        {"browser_upload", "/required", R"(["label","selector","files"])"},
        {"browser_set_device", "/required", R"(["label","device"])"},
        {"browser_eval_result", "/properties/timeout_ms/maximum", R"(18446744073709551615)"},
        {"browser_click_at", "/title", R"("BrowserClickAtArgs")"},
        {"browser_tap", "/title", R"("BrowserTapArgs")"},
        {"browser_list_windows", "", R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"NoArgs","type":"object"})"},
    };
    // at() with a pointer throws when a step of the path is missing, so a lost key fails here and
    // is not compared as null. "/$defs/MockRule/required", for instance, takes three steps down
    // from the schema root.
    for (const auto& c : schemas)
        EXPECT_EQ(tool_entry(c.tool)["inputSchema"].at(json::json_pointer(c.pointer)), json::parse(c.expected)) << c.tool << c.pointer;
    // Whole schemas are compared, title included, so both tools must present the same argument
    // shape under the same name.
    EXPECT_EQ(tool_entry("browser_recording_get")["inputSchema"], tool_entry("browser_recording_clear")["inputSchema"]);
}

TEST(BrowserToolCatalogue, ParamsAsTheHostReceivesThem) {
    // Each case fills either params or refused; a non-empty refused selects the refusal branch
    // below. The arguments are JSON text, so "null" means a JSON null, which decodes like an
    // object without members.
    struct Case {
        std::string tool, arguments;
        std::string params;   // the host's params, when the call reaches it
        std::string refused;  // else the decoder's text
    };
    // A null optional usually reaches the host as null, but "enabled" of browser_emulate_mobile
    // turns null into its default true, and its unknown "reload" is dropped. Wrong kinds and wrong
    // ranges get different texts: width 390.5 is an "invalid type", width 4294967296 (2^32, one
    // past u32) an "invalid value". A positional item must cover the required fields and may stop
    // before the optional ones: ["链接","a"] plus "href" fills name, selector and attr, a null third
    // element drops attr, and a fourth element is refused.
    const std::vector<Case> cases = {
        {"browser_open", R"({"url":"github.com"})", R"({"url":"github.com","proxy":null,"device":null})", ""},
        {"browser_open", R"({"url":"x","proxy":false,"device":"PC"})", R"({"url":"x","proxy":false,"device":"PC"})", ""},
        {"browser_open", R"({"proxy":true})", "", "missing field `url`"},
        {"browser_list_windows", R"({"x":1})", "{}", ""},
        {"browser_eval_result", R"({"label":"","expression":"1","timeout_ms":0})", R"({"label":"","expression":"1","timeout_ms":0})", ""},
        {"browser_eval_result", R"({"label":"l","expression":"1","timeout_ms":1.5})", "", "invalid type: floating point `1.5`, expected u64"},
        {"browser_screenshot", R"({"label":"l","fullPage":true})", R"({"label":"l","full_page":null})", ""},
        {"browser_share", R"({"label":"l"})", "", "missing field `target`"},
        {"browser_close", "null", "", "missing field `label`"},
        // Floats go as floats; no clamping; snake keys of camel fields are no fields.
        {"browser_click_at", R"({"label":"l","x":120,"y":45.5})", R"({"label":"l","x":120.0,"y":45.5})", ""},
        {"browser_tap", R"({"label":"l","x":1})", "", "missing field `y`"},
        {"browser_type", R"({"label":"l","selector":"#a"})", "", "missing field `text`"},
        {"browser_click", R"({"label":"l","selector":"#a","text":"t"})", R"({"label":"l","selector":"#a"})", ""},
        {"browser_wait_for", R"({"label":"l","url_contains":"/d","timeoutMs":500000})",
         R"({"label":"l","selector":null,"state":null,"urlContains":null,"timeoutMs":500000})", ""},
        {"browser_wait_for", R"({"label":"l","timeoutMs":-1})", "", "invalid value: integer `-1`, expected u64"},
        {"browser_scroll", R"({"label":"l","to_bottom":true,"x":3})", R"({"label":"l","selector":null,"toBottom":null,"x":3.0,"y":null})", ""},
        {"browser_scroll", R"({"label":"l","toBottom":"true"})", "", "invalid type: string \"true\", expected a boolean"},
        {"browser_handle_dialog", R"({"label":"l"})", R"({"label":"l","accept":true,"promptText":null})", ""},
        {"browser_handle_dialog", R"({"label":"l","accept":false})", R"({"label":"l","accept":false,"promptText":null})", ""},
        {"browser_handle_dialog", R"({"label":"l","accept":null})", "", "invalid type: null, expected a boolean"},
        {"browser_press_key", R"({"label":"l","key":"Ctrl+Shift+Tab"})", R"({"label":"l","key":"Ctrl+Shift+Tab"})", ""},
        {"browser_emulate_mobile", R"({"label":"l","enabled":null,"reload":false})",
         R"({"label":"l","enabled":true,"width":null,"height":null,"ua":null})", ""},
        {"browser_emulate_mobile", R"({"label":"l","enabled":false})", R"({"label":"l","enabled":false,"width":null,"height":null,"ua":null})", ""},
        {"browser_set_device", R"({"label":"l","device":"mobile","dpr":5,"width":0})",
         R"({"label":"l","device":"mobile","landscape":null,"width":0,"height":null,"dpr":5.0,"ua":null,"reload":null})", ""},
        {"browser_set_device", R"({"label":"l"})", "", "missing field `device`"},
        {"browser_set_device", R"({"label":"l","device":"d","width":390.5})", "", "invalid type: floating point `390.5`, expected u32"},
        {"browser_set_device", R"({"label":"l","device":"d","width":4294967296})", "", "invalid value: integer `4294967296`, expected u32"},
        {"browser_device_presets", "null", "{}", ""},
        {"browser_upload", R"({"label":"l","selector":"#f","files":[]})", R"({"label":"l","selector":"#f","files":[]})", ""},
        {"browser_upload_by_click", R"({"label":"l","click_selector":"#b","files":["/a"]})", "", "missing field `clickSelector`"},
        {"browser_paste_file", R"({"label":"l","selector":"#d","files":["/a"],"mode":"drag"})",
         R"({"label":"l","selector":"#d","files":["/a"],"mode":"drag"})", ""},
        {"browser_download", R"({"label":"l","timeoutMs":999999999})",
         R"({"label":"l","selector":null,"url":null,"dir":null,"timeoutMs":999999999})", ""},
        {"browser_get_cookies", R"({"label":"l","urls":[]})", R"({"label":"l","urls":[]})", ""},
        {"browser_set_cookies", R"({"label":"l","cookies":[{"name":"a"},"x",3]})", R"({"label":"l","cookies":[{"name":"a"},"x",3]})", ""},
        {"browser_set_cookies", R"({"label":"l","cookies":null})", "", "invalid type: null, expected a sequence"},
        {"browser_storage_set", R"({"label":"l","items":null})", R"({"label":"l","items":null,"kind":null,"clear":null})", ""},
        {"browser_storage_set", R"({"label":"l"})", "", "missing field `items`"},
        {"browser_storage_set", R"({"label":"l","items":{},"clear":"true"})", "", "invalid type: string \"true\", expected a boolean"},
        // Item records: objects or positional arrays, extra keys dropped, absent optionals left out.
        {"browser_extract", R"({"label":"l","fields":[{"name":"标题","selector":"h3","index":2},["链接","a","href"],["t","p",null]],"container":null,"limit":0})",
         R"({"label":"l","fields":[{"name":"标题","selector":"h3"},{"name":"链接","selector":"a","attr":"href"},{"name":"t","selector":"p"}],"container":null,"limit":0})", ""},
        {"browser_extract", R"({"label":"l","fields":[[]]})", "", "invalid length 0, expected struct ExtractField with 3 elements"},
        {"browser_extract", R"({"label":"l","fields":[["a","b","c","d"]]})", "", "invalid length 4, expected fewer elements in array"},
        {"browser_extract", R"({"label":"l","fields":[{"selector":"h3"}]})", "", "missing field `name`"},
        {"browser_extract", R"({"label":"l","fields":[7]})", "", "invalid type: integer `7`, expected struct ExtractField"},
        {"browser_extract", R"({"label":"l","fields":[],"limit":2.5})", "", "invalid type: floating point `2.5`, expected u64"},
        {"browser_network_mock", R"({"label":"l","rules":[{"urlPattern":"*","action":"fulfill","body":"{}","status":null},{"urlPattern":"*","action":"redirect","headers":"x","status":404}]})",
         R"({"label":"l","rules":[{"urlPattern":"*","action":"fulfill","body":"{}"},{"urlPattern":"*","action":"redirect","headers":"x","status":404}],"enabled":null})", ""},
        {"browser_network_mock", R"({"label":"l","rules":[{"urlPattern":"*","action":"a","status":70000}]})", "", "invalid value: integer `70000`, expected u16"},
        {"browser_network_mock", R"({"label":"l","rules":[["*"]]})", "", "invalid length 1, expected struct MockRule with 6 elements"},
        {"browser_network_mock", R"({"label":"l","rules":null})", "", "invalid type: null, expected a sequence"},
        {"browser_recording_replay", R"({"label":"l","actions":[1,"x"]})", R"({"label":"l","actions":[1,"x"],"delayMs":null})", ""},
        {"browser_recording_replay", R"({"label":"l","actions":null})", R"({"label":"l","actions":null,"delayMs":null})", ""},
        {"browser_assert", R"({"label":"l","assertions":[{"type":"count","selector":".i","expected":5},{"type":"urlContains","expected":"/d"},{"type":"exists","expected":null}]})",
         R"({"label":"l","assertions":[{"type":"count","selector":".i","expected":5},{"type":"urlContains","expected":"/d"},{"type":"exists"}]})", ""},
        {"browser_assert", R"({"label":"l","assertions":[[]]})", "", "invalid length 0, expected struct AssertItem with 3 elements"},
        {"browser_screenshot_element", R"({"label":"l"})", "", "missing field `selector`"},
        {"browser_list_frames", R"({"label":null})", "", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        // A new bridge for each case, so that its call list holds this call alone and the size
        // checks below mean something.
        testing::ScriptedBridge bridge;
        // Also new each time: an io_context that has run out of work is stopped, and would need
        // restart() before another run().
        boost::asio::io_context io;
        const json arguments = json::parse(c.arguments);  // the call refers to it until it ends
        // Nothing of the call runs yet. co_spawn only queues the coroutine on io, and use_future
        // turns its result into a std::future.
        auto done = boost::asio::co_spawn(io, tool_catalogue()->call(bridge, c.tool, arguments), boost::asio::use_future);
        // Runs the call on this thread until no work is left. It has to come before get(), which
        // would otherwise wait forever, as no other thread drives io.
        io.run();
        // Also rethrows an exception that left the coroutine, which then fails the test.
        auto result = done.get();
        if (!c.refused.empty()) {
            // ASSERT guards the error() below, which may be read only from a failed result. It
            // leaves the whole test, so later cases are not run.
            ASSERT_FALSE(result);
            // The table holds only the decoder's part; the call adds the prefix, as in "failed to
            // deserialize parameters: missing field `url`".
            EXPECT_EQ(result.error().message, "failed to deserialize parameters: " + c.refused);
            // Arguments are decoded before the bridge is used, so a refused call must leave no
            // trace at the host.
            EXPECT_TRUE(bridge.calls.empty());
            // Refusal cases have empty params, which json::parse below would throw on.
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        // ASSERT again, because calls[0] is read next.
        ASSERT_EQ(bridge.calls.size(), 1u);
        EXPECT_EQ(bridge.calls[0].first, c.tool);
        // Texts are compared because json's == treats 120 and 120.0 as equal. For browser_click_at
        // the client sends x as 120 and the host must get 120.0, which only the dump shows.
        // Parsing the expected text first sorts its keys, so the order in the table is free.
        EXPECT_EQ(bridge.calls[0].second.dump(), json::parse(c.params).dump()) << "floats stay floats";
    }
}

}  // namespace
}  // namespace tarnlex::mcp_server
