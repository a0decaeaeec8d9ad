// The rules of page automation that need no page: key names, replay addresses, the export, the
// event buffers, assertion answers, cookie pairs and number and text notation.
#include <gtest/gtest.h>

#include "browser/downloads.h"
#include "browser/extract.h"
#include "browser/js_literal.h"
#include "browser/keyboard.h"
#include "browser/limits.h"
#include "browser/mock.h"
#include "browser/page_state.h"
#include "browser/pointer.h"
#include "browser/recording.h"
#include "browser/tab_state.h"
#include "browser/uploads.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using Json = nlohmann::json;

// The modifiers form a bit mask: Alt 1, Ctrl 2, Meta 4, Shift 8. Control+Shift+Tab gives 2 + 8 =
// 10 and alt+META+left gives 1 + 4 = 5. Cmd and Win both count as Meta. Names match in either
// case, while a single character keeps its case in key and uses the capital's code as virtual key.
TEST(KeyNames, KeysModifiersAndTextFollowTheKeyTable) {
    struct Case {
        std::string argument, key, code;
        int virtual_key, modifiers;
        bool text;
    };
    for (const auto& c : std::vector<Case>{{"Enter", "Enter", "Enter", 13, 0, false},
                                           {"ENTER", "Enter", "Enter", 13, 0, false},
                                           {"return", "Enter", "Enter", 13, 0, false},
                                           {"a", "a", "KeyA", 65, 0, true},
                                           {"Ctrl+a", "a", "KeyA", 65, 2, false},
                                           {"Shift+a", "a", "KeyA", 65, 8, true},
                                           {"Control+Shift+Tab", "Tab", "Tab", 9, 10, false},
                                           {"Cmd+K", "K", "KeyK", 75, 4, false},
                                           {"Win+K", "K", "KeyK", 75, 4, false},
                                           {"alt+META+left", "ArrowLeft", "ArrowLeft", 37, 5, false},
                                           {"5", "5", "Digit5", 53, 0, true},
                                           {"Space", " ", "Space", 32, 0, true},
                                           {"Esc", "Escape", "Escape", 27, 0, false},
                                           {"pagedown", "PageDown", "PageDown", 34, 0, false}}) {
        auto k = parse_key(c.argument);
        ASSERT_TRUE(k) << c.argument << ": " << k.error();
        EXPECT_EQ(k->key, c.key) << c.argument;
        EXPECT_EQ(k->code, c.code) << c.argument;
        EXPECT_EQ(k->virtual_key, c.virtual_key) << c.argument;
        EXPECT_EQ(k->modifiers, c.modifiers) << c.argument;
        // Plain characters and Space send text, and Shift leaves that so. Ctrl or Meta turns the
        // character into a shortcut that must not type anything, and named keys such as Enter send
        // none either.
        EXPECT_EQ(k->sends_text, c.text) << c.argument;
    }
    // The third argument asks for the text field. One virtual key code fills both the Windows and
    // the native field.
    auto down = key_event_params("keyDown", *parse_key("Shift+a"), true);
    EXPECT_EQ(down, (Json{{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65},
                          {"nativeVirtualKeyCode", 65}, {"modifiers", 8}, {"text", "a"}}));
    // The key "a" does send text, yet an event built without the third argument must leave the
    // field out, or a release could type the letter again.
    EXPECT_FALSE(key_event_params("keyUp", *parse_key("a"), false).contains("text"));

    // A lone space is refused although "Space" is accepted. Spaces around the plus sign, a missing
    // key after it and an unknown modifier are refused too, as are single characters such as "."
    // and "é". The message repeats the argument unchanged.
    for (std::string refused : {" ", ".", "é", "F5", "Ctrl + A", "Ctrl+", "+", "Hyper+a", ""}) {
        auto k = parse_key(refused);
        ASSERT_FALSE(k) << refused;
        EXPECT_EQ(k.error(), "[error] 无法识别的按键: " + refused + "（支持 Enter/Tab/Escape/Arrow*/Home/End/单字符 + Ctrl/Shift/Alt/Meta 组合）");
    }
}

// A missing limit means 10 s, and given values are held between 1 s and 300 s, so 0 becomes 1,000
// ms rather than no wait at all.
TEST(WaitRules, LimitsAndDebugNotation) {
    EXPECT_EQ(wait_limit(std::nullopt).count(), 10'000);
    EXPECT_EQ(wait_limit(0).count(), 1'000);
    EXPECT_EQ(wait_limit(2'500).count(), 2'500);
    EXPECT_EQ(wait_limit(999'999).count(), 300'000);
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional("#a .b"), "Some(\"#a .b\")");
    // The input holds a quote, a backslash and a line break, and each must come out as its
    // two-character escape.
    EXPECT_EQ(debug_optional("a\"b\\c\n"), "Some(\"a\\\"b\\\\c\\n\")");
    // Whole numbers carry no decimal point, and 1e-7 is written out in plain decimals rather than
    // with an exponent.
    for (auto [n, text] : std::vector<std::pair<double, std::string>>{{100, "100"}, {250.5, "250.5"}, {-3, "-3"}, {1e-7, "0.0000001"}, {0, "0"}})
        EXPECT_EQ(js_number(n), text);
}

TEST(ContentQuads, TheFirstQuadsCentreWithNonNumbersAsZero) {
    // The centre is the mean of the four corners: x is (0 + 10 + 10 + 0) / 4 = 5 and y is (0 + 0 +
    // 20 + 20) / 4 = 10. The second quad has no influence.
    auto centre = first_quad_centre(Json::parse(R"({"quads":[[0,0,10,0,10,20,0,20],[100,100,200,100,200,200,100,200]]})"));
    ASSERT_TRUE(centre);
    EXPECT_EQ(*centre, (std::pair<double, double>{5, 10}));
    // The text "x" counts as 0 and the divisor stays four, so x is (0 + 8 + 8 + 0) / 4 = 4 and y
    // is (0 + 0 + 4 + 4) / 4 = 2.
    centre = first_quad_centre(Json::parse(R"({"quads":[["x",0,8,0,8,4,0,4]]})"));
    ASSERT_TRUE(centre);
    EXPECT_EQ(*centre, (std::pair<double, double>{4, 2}));
    // No centre can be formed without a first quad of full length, and wrong JSON types must yield
    // an empty result instead of an exception.
    for (auto bad : {R"({"quads":[]})", R"({"quads":[[1,2,3]]})", R"({"quads":{}})", R"({})", R"({"quads":[5]})"})
        EXPECT_FALSE(first_quad_centre(Json::parse(bad))) << bad;
}

TEST(ReplayAddresses, OnlyWebAndFileAddressesAreFollowed) {
    // An address without a scheme counts as relative and is allowed. Leading spaces and the
    // scheme's letter case do not matter.
    for (std::string ok : {"http://x/a", "HTTPS://x", "file:///tmp/a.html", "/relative/path", "page.html", "?q=1", "#frag", "  http://x"})
        EXPECT_TRUE(replayable_url(ok)) << ok;
    // URL parsers drop tabs and line breaks inside an address, so "java\nscript:" still names the
    // javascript scheme. The check must see through them, as well as through a leading space and
    // capitals.
    for (std::string refused : {"javascript:alert(1)", "JavaScript:alert(1)", " javascript:x", "java\nscript:x", "jav\tascript:x",
                                "data:text/html,x", "vbscript:x", "chrome://settings", "about:blank"})
        EXPECT_FALSE(replayable_url(refused)) << refused;
}

// The navigate record repeats the address of the goto, so it adds no second line. A click without
// a selector and a scroll add nothing, whereas an input without fields still becomes a fill with
// two empty strings.
TEST(RecordingExport, EscapesValuesAndSkipsRepeatedAddresses) {
    std::vector<Json> records = {
        {{"type", "goto"}, {"url", "http://x/a"}},
        {{"type", "click"}, {"selector", "a[href$=\"/it's\"]"}, {"text", "t"}, {"href", nullptr}},
        {{"type", "input"}, {"selector", "#msg"}, {"value", "line one\nline 'two' \\ end\u2028"}},
        {{"type", "navigate"}, {"url", "http://x/a"}},
        {{"type", "click"}},
        {{"type", "scroll"}},
        {{"type", "input"}},
    };
    // Values go into single-quoted JavaScript strings, so quotes, backslashes and line breaks must
    // be escaped or the generated script would not parse. U+2028 is a line separator and is
    // escaped as well; double quotes can stay.
    EXPECT_EQ(playwright_export(records),
              "import { test, expect } from '@playwright/test';\n\ntest('recorded flow', async ({ page }) => {\n"
              "  await page.goto('http://x/a');\n"
              "  await page.click('a[href$=\"/it\\'s\"]');\n"
              "  await page.fill('#msg', 'line one\\nline \\'two\\' \\\\ end\\u2028');\n"
              "  await page.fill('', '');\n"
              "});");
    EXPECT_TRUE(is_internal_selector({{"selector", "#__tarnlexBar"}}));
    EXPECT_FALSE(is_internal_selector({{"selector", "#bar"}}));
    // A record with no selector, such as a goto, must not be taken for an internal one.
    EXPECT_FALSE(is_internal_selector({{"type", "goto"}}));
}

TEST(TabEventStore, EntriesFromEventsAndTheNewest200) {
    // Events are stored under their label outside this test's scope, so a label of its own keeps
    // other tests' entries out of the counts.
    const std::string label = "embed-store-test";
    // Arguments are joined with spaces: a string keeps its JSON quotes, an object shows its
    // description, and undefined adds empty text. That last one explains the trailing space in the
    // expected line.
    record_cdp_event(label, "Runtime.consoleAPICalled",
                     Json::parse(R"({"type":"warning","args":[{"type":"string","value":"s"},{"type":"number","value":1},
                                   {"type":"object","description":"Error: boom"},{"type":"undefined"}]})"));
    // Empty parameters must not throw: the level falls back to "log" and the text stays empty. The
    // empty exception further down falls back to the text "exception".
    record_cdp_event(label, "Runtime.consoleAPICalled", Json::object());
    record_cdp_event(label, "__dialog_handled", {{"type", "confirm"}, {"message", "Sure?"}});
    record_cdp_event(label, "Runtime.exceptionThrown", Json::object());
    // This event adds no console entry, so the list below has four entries from five calls.
    record_cdp_event(label, "Log.entryAdded", {{"entry", {{"text", "ignored"}}}});
    auto state = find_cdp_state(label);
    ASSERT_TRUE(state);
    std::vector<Json> console(state->console.begin(), state->console.end());
    EXPECT_EQ(console, (std::vector<Json>{{{"level", "warning"}, {"text", "\"s\" 1 Error: boom "}},
                                          {{"level", "log"}, {"text", ""}},
                                          {{"level", "info"}, {"text", "[dialog:confirm] Sure?（已自动应答）"}},
                                          {{"level", "error"}, {"text", "exception"}}}));

    // The 201 requests and three later events make 204 entries. With room for 200, the oldest
    // four, x/0 to x/3, drop out. x/4 is then at the front, and the last three events sit at 197,
    // 198 and 199.
    for (int i = 0; i < 201; ++i)
        record_cdp_event(label, "Network.requestWillBeSent", {{"request", {{"method", "GET"}, {"url", "http://x/" + std::to_string(i)}}}});
    record_cdp_event(label, "Network.responseReceived", {{"response", {{"url", "http://x/0"}, {"status", 404}}}});
    record_cdp_event(label, "Network.responseReceived", {{"response", {{"url", "http://x/1"}, {"status", -1}}}});
    record_cdp_event(label, "Network.loadingFailed", {{"errorText", "net::ERR_FAILED"}});
    // Text that is not valid JSON is dropped without an error, which leaves one recorded action.
    record_action(label, "{not json");
    record_action(label, R"({"type":"goto","url":"http://x/"})");
    state = find_cdp_state(label);
    ASSERT_EQ(state->network.size(), limits::kTabBufferEntries);
    EXPECT_EQ(state->network.front()["url"], "http://x/4");
    EXPECT_EQ(state->network[197], (Json{{"phase", "response"}, {"url", "http://x/0"}, {"status", 404}}));
    // The response arrived with status -1, which is stored as 0.
    EXPECT_EQ(state->network[198]["status"], 0);
    EXPECT_EQ(state->network.back(), (Json{{"phase", "failed"}, {"error", "net::ERR_FAILED"}}));
    EXPECT_EQ(state->console.size(), 4u);
    ASSERT_EQ(state->recording.size(), 1u);
    EXPECT_EQ(state->recording.front()["type"], "goto");
    // Looking up a label that never had an event finds nothing.
    EXPECT_FALSE(find_cdp_state("embed-never-used"));
}

// A passing and a failing result give ok false with one counted on each side, and the page's
// answers are handed on unchanged.
TEST(Assertions, OneResultPerAssertionOrTheCommandFails) {
    auto both = Json::parse(R"([{"type":"exists","pass":true},{"type":"count","pass":false,"actual":2}])");
    auto outcome = assertion_outcome("embed-1", 2, both);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (Json{{"ok", false}, {"label", "embed-1"}, {"passed", 1}, {"failed", 1}, {"results", both}}));
    struct Case {
        Json answer;
        std::size_t answered;
    };
    // An answer that is not an array counts as zero results, just like an empty array. One result
    // for two assertions is an error as well, so a partial answer cannot pass for a complete one.
    for (const auto& c : std::vector<Case>{{Json(), 0}, {Json::object(), 0}, {Json("ok"), 0}, {Json::array(), 0}, {Json::parse(R"([{"pass":true}])"), 1}}) {
        auto r = assertion_outcome("embed-1", 2, c.answer);
        ASSERT_FALSE(r) << c.answer.dump();
        EXPECT_EQ(r.error(), "[error] 断言结果数与断言数不符（2 条断言，页面返回 " + std::to_string(c.answered) + " 条结果）");
    }
    EXPECT_EQ(to_json_text({Json{{"type", "exists"}}, Json(3)}), R"([{"type":"exists"},3])");
}

TEST(Cookies, HeaderPairsFromUsableCookieObjects) {
    // A pair needs a name and a value that are both strings. The entry without a value, the number
    // and the entry without a name are skipped while the rest keep their order; domain plays no
    // part in the result.
    EXPECT_EQ(cookie_header(Json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":"2","domain":"x"},{"name":"c"},5,{"value":"v"}])")),
              (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_TRUE(cookie_header(Json::parse(R"([{"name":1,"value":"x"}])")).empty());
    EXPECT_TRUE(cookie_header(Json::object()).empty());
}

TEST(MockRules, PatternsActionsAndAnswers) {
    struct Match {
        std::string pattern, url;
        bool matches;
    };
    for (const auto& m : std::vector<Match>{{"*/api/users*", "http://x/api/users?id=1", true},
                                            {"/api/*/items", "http://x/api/7/items/9", true},
                                            {"/items*/api/", "http://x/api/7/items/9", false},
                                            {"  ", "http://x/", true},
                                            {"*", "anything", true},
                                            {"API", "http://x/api", false},
                                            {"x/a", "http://x/a", true},
                                            {"**a**b", "http://b/a", false}})
        EXPECT_EQ(MockRuleSet(std::vector<Json>{{{"urlPattern", m.pattern}}}).first_match(m.url) != nullptr, m.matches) << m.pattern << " " << m.url;
    // A pattern that is not a string, or is missing, matches nothing, unlike a blank one.
    EXPECT_FALSE(MockRuleSet(std::vector<Json>{{{"urlPattern", 5}}, Json::object()}).first_match("http://x/"));

    // What the browser pauses: every URL a rule matches (the browser's "?" and "\" are widened
    // to "*"), each pattern once; nothing when no rule can match.
    struct Pause {
        std::vector<Json> rules;
        Json patterns;
    };
    for (const auto& p : std::vector<Pause>{
             {{{{"urlPattern", "*/api/users*"}}, {{"urlPattern", "/api/*/items"}}}, Json::parse(R"([{"urlPattern":"*/api/users*"},{"urlPattern":"*/api/*/items*"}])")},
             {{{{"urlPattern", "/q?id=1"}}, {{"urlPattern", " a\\b "}}}, Json::parse(R"([{"urlPattern":"*/q*id=1*"},{"urlPattern":"*a*b*"}])")},
             {{{{"urlPattern", "/x"}}, {{"urlPattern", "**/x"}}, {{"urlPattern", 3}}}, Json::parse(R"([{"urlPattern":"*/x*"}])")},
             {{{{"urlPattern", "/x"}}, {{"urlPattern", "?"}}}, Json::parse(R"([{"urlPattern":"*"}])")},
             {{{{"urlPattern", "/x"}}, {{"urlPattern", "  "}}}, Json::parse(R"([{"urlPattern":"*"}])")},
             {{{{"action", "block"}}}, Json::array()},
             {{}, Json::array()}})
        EXPECT_EQ(MockRuleSet(p.rules).request_patterns(), p.patterns) << Json(p.rules).dump();

    // The order matters: the first matching rule decides, so the fulfill rule for "/users" wins
    // over the block rule after it.
    std::vector<Json> rules = {{{"urlPattern", "/users"}, {"action", "fulfill"}, {"body", "[]"}},
                               {{"urlPattern", "/users"}, {"action", "block"}},
                               {{"urlPattern", "/blocked"}, {"action", "block"}},
                               {{"urlPattern", "/caps"}, {"action", "Block"}},
                               {{"urlPattern", "/custom"}, {"action", "fulfill"}, {"status", 201}, {"contentType", "text/plain"},
                                {"headers", {{"X-B", "2"}, {"X-A", "1"}, {"X-N", 5}}}, {"body", {{"a", 1}}}},
                               {{"urlPattern", "/odd"}, {"action", "fulfill"}, {"status", -4}}};
    const MockRuleSet set(rules);
    auto [method, params] = mock_answer(set, true, "r1", "http://x/users");
    EXPECT_EQ(method, "Fetch.fulfillRequest");
    // The body travels as base64, and "[]" encodes to "W10=". The rule names neither status nor
    // content type, so 200 and the JSON type are filled in.
    EXPECT_EQ(params, (Json{{"requestId", "r1"}, {"responseCode", 200}, {"body", "W10="},
                            {"responseHeaders", {{{"name", "Content-Type"}, {"value", "application/json; charset=utf-8"}},
                                                 {{"name", "Access-Control-Allow-Origin"}, {"value", "*"}}}}}));
    EXPECT_EQ(mock_answer(set, true, "r2", "http://x/blocked"),
              (std::pair<std::string, Json>{"Fetch.failRequest", {{"requestId", "r2"}, {"errorReason", "BlockedByClient"}}}));
    // Action names respect letter case: "Block" is not "block", so the request goes on to the
    // network.
    EXPECT_EQ(mock_answer(set, true, "r3", "http://x/caps").first, "Fetch.continueRequest");
    // With the flag false, a matching rule is passed over. The paused request still gets an
    // answer, since otherwise it would stay waiting.
    EXPECT_EQ(mock_answer(set, false, "r4", "http://x/users"),
              (std::pair<std::string, Json>{"Fetch.continueRequest", {{"requestId", "r4"}}}));
    // The body here is an object rather than a string and becomes empty. The header with the
    // number 5 is left out, and the others follow in name order after the two standard ones.
    auto custom = mock_answer(set, true, "r5", "http://x/custom").second;
    EXPECT_EQ(custom["responseCode"], 201);
    EXPECT_EQ(custom["body"], "");
    EXPECT_EQ(custom["responseHeaders"], Json::parse(R"([{"name":"Content-Type","value":"text/plain"},{"name":"Access-Control-Allow-Origin","value":"*"},
        {"name":"X-A","value":"1"},{"name":"X-B","value":"2"}])"));
    // The negative status falls back to 200, in line with the checks below, which let -1 through.
    EXPECT_EQ(mock_answer(set, true, "r6", "http://x/odd").second["responseCode"], 200);

    // Rules the browser would refuse are refused when stored, not left to hang the page.
    EXPECT_FALSE(mock_rule_problem(rules[4]));
    // Status must lie within 100 to 599 when it is not negative. Line breaks are refused in header
    // names, header values and the content type, because a break would start another header line.
    // A tab inside a value is allowed.
    for (const auto& bad : {Json{{"status", 99}}, Json{{"status", 600}}, Json{{"status", 700}}, Json{{"headers", {{"X-A", "1\r\nX-B: 2"}}}},
                            Json{{"headers", {{"X\nA", "1"}}}}, Json{{"contentType", "text/html\n"}}})
        EXPECT_TRUE(mock_rule_problem(bad)) << bad.dump();
    for (const auto& fine : {Json{{"status", 100}}, Json{{"status", 599}}, Json{{"status", -1}}, Json{{"headers", {{"X-N", "a\tb"}}}}})
        EXPECT_FALSE(mock_rule_problem(fine)) << fine.dump();
}

TEST(DownloadNames, SanitisedNumberedAndFromTheHeader) {
    // Each forbidden character becomes one underscore, so "<>|" turns into three. Dots and spaces
    // at both ends are cut, and a name with nothing left becomes download.bin.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"a:b?.txt", "a_b_.txt"}, {" ..x.. ", "x"}, {"...", "download.bin"},
                                                                           {"", "download.bin"}, {"<>|", "___"}})
        EXPECT_EQ(sanitize_file_name(in), out) << in;
    EXPECT_EQ(download_file_name("/tmp/x/", "http://h/dir/"), "download.bin");
    // The last path segment is taken without query and fragment, then cleaned: "a:b" becomes
    // "a_b". A blank save path leaves the choice to the URL, while a path ending in a file name
    // takes precedence, with backslashes also read as separators.
    EXPECT_EQ(download_file_name("", "http://h/a:b?c=d/e#f"), "a_b");
    EXPECT_EQ(download_file_name("C:\\Users\\me\\f.pdf", "http://h/x"), "f.pdf");
    EXPECT_EQ(download_file_name("  ", "http://h/report.csv?x=1"), "report.csv");

    // The parameter name matches in either case, and quotes and later parameters are cut off. The
    // UTF-8'' prefix is removed but percent codes stay as they are. In "../../etc/passwd" the
    // slashes become underscores, giving ".._.._etc_passwd", and cutting the leading dots leaves
    // "_.._etc_passwd". An empty name counts as none.
    for (auto [header, name] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"attachment; filename=\"report 1.txt\"", "report 1.txt"},
             {"attachment; FileName=plain.txt; size=3", "plain.txt"},
             {"attachment; filename=UTF-8''a%20b.txt", "a%20b.txt"},
             {"attachment; filename='q.txt'", "q.txt"},
             {"attachment; filename=\"../../etc/passwd\"", "_.._etc_passwd"},
             {"inline", std::nullopt},
             {"attachment; filename=\"\"", std::nullopt}})
        EXPECT_EQ(disposition_file_name(header), name) << header;

    testing::TempDir dir;
    EXPECT_EQ(numbered_target(dir.path(), "r.txt"), dir.path() / "r.txt");
    testing::write_file(dir.path() / "r.txt", "x");
    // With both r.txt and r (1).txt taken, the first free number is 2. The number goes before the
    // extension, or at the end when there is none.
    testing::write_file(dir.path() / "r (1).txt", "x");
    EXPECT_EQ(numbered_target(dir.path(), "r.txt"), dir.path() / "r (2).txt");
    testing::write_file(dir.path() / "noext", "x");
    EXPECT_EQ(numbered_target(dir.path(), "noext"), dir.path() / "noext (1)");

    EXPECT_EQ(download_limit(std::nullopt).count(), 30'000);
    EXPECT_EQ(download_limit(10).count(), 1'000);
    EXPECT_EQ(download_limit(999'999).count(), 300'000);
}

TEST(PastedFiles, MimeTypesAndThe24MiBCap) {
    // The last extension decides, in either letter case, so "d.tar.gz" is judged by gz. An
    // extension unknown to the table and a missing one both give the general binary type.
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{{"a.PNG", "image/png"}, {"b.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"},
                                                                              {"d.tar.gz", "application/octet-stream"}, {"noext", "application/octet-stream"},
                                                                              {"e.log", "text/plain"}, {"f.svg", "image/svg+xml"}, {"g.mp3", "audio/mpeg"}})
        EXPECT_EQ(mime_type_of(name), type) << name;

    testing::TempDir dir;
    // Resizing an empty file sets its length without the test writing the content itself; the
    // added bytes read as zero.
    auto sized = [&](const std::string& name, std::uintmax_t size) {
        auto p = dir.path() / name;
        testing::write_file(p, "");
        std::filesystem::resize_file(p, size);
        return p.string();
    };
    auto most = sized("most.bin", kPasteBytesCap - 3);
    auto three = sized("three.txt", 3);
    auto four = sized("four.txt", 4);
    // The sizes add up to exactly the cap, which is still accepted. With four.txt the sum is one
    // byte over and must be refused, although neither file is too large alone.
    auto fits = paste_metas({most, three});
    ASSERT_TRUE(fits) << fits.error();
    // Three zero bytes are 24 zero bits, or four base64 digits of value 0, hence "AAAA".
    EXPECT_EQ((*fits)[1], (Json{{"name", "three.txt"}, {"type", "text/plain"}, {"b64", "AAAA"}}));
    EXPECT_EQ(paste_metas({most, four}).error(), "[error] 文件过大（累计 >24MB），base64 注入不适用，请改用 browser_upload / browser_upload_by_click");
    EXPECT_EQ(paste_metas({three, (dir.path() / "none").string()}).error(), "[notfound] 文件不存在或不是文件: " + (dir.path() / "none").string());

    EXPECT_EQ(resolve_upload_paths({}).error(), "[error] files 不能为空");
    // One bad entry fails the whole call even after a good one, and a directory is reported like a
    // missing file.
    EXPECT_EQ(resolve_upload_paths({three, dir.path().string()}).error(), "[notfound] 文件不存在或不是文件: " + dir.path().string());
    std::filesystem::create_symlink(three, dir.path() / "link.txt");
    // The first path has a "." step and ends in a link, the second is relative to the working
    // directory. Both must come back as canonical absolute paths in the order given.
    auto resolved = resolve_upload_paths({(dir.path() / "." / "link.txt").string(), std::filesystem::relative(four).string()});
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, (std::vector<std::string>{std::filesystem::canonical(three).string(), std::filesystem::canonical(four).string()}));
}

}  // namespace
}  // namespace tarnlex::browser
