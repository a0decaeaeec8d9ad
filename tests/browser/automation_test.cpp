// Page automation on real tab pages: trusted pointer and keyboard input, form actions, waits,
// readouts, dialogs, recording and replay, extraction, storage and cookies.
#include <gtest/gtest.h>

#include <cmath>

#include "browser/extract.h"
#include "browser/keyboard.h"
#include "browser/page.h"
#include "browser/page_state.h"
#include "browser/pointer.h"
#include "browser/readout.h"
#include "browser/recording.h"
#include "browser/tab_fixture.h"
#include "core/child_process.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using Json = nlohmann::json;

// Served as /form. The capture listeners on document push each event into window.log, so the tests
// read back what the page saw, with isTrusted telling real input from scripted events. In a key
// entry the modifiers add up as Alt 1, Ctrl 2, Meta 4 and Shift 8. #wrap sits in a 90px box to
// force several lines, and #gone exists without a layout box.
constexpr const char* kForm = R"(<html><body style="margin:0">
<input id=name value=abc>
<div id=edit contenteditable>old</div>
<select id=pick><option value=a>A</option><option value=b>B</option></select>
<button id=go style="width:120px;height:40px">Go</button>
<div style="width:90px"><span id=wrap>alpha beta gamma delta epsilon zeta</span></div>
<span id=gone style="display:none">x</span>
<b id=q data-k="a'b\c">q</b>
<input id=pw type=password name=pw><input id=otp autocomplete=one-time-code><textarea id=msg></textarea>
<a id=next href="/next">Next page</a>
<iframe srcdoc="<p>inner</p>"></iframe>
<script>
window.log=[];
var add=function(t,f){document.addEventListener(t,function(e){log.push(f(e))},true)};
add('click',function(e){return {ev:'click',id:e.target.id,t:e.isTrusted,x:e.clientX,y:e.clientY}});
add('keydown',function(e){return {ev:'key',key:e.key,code:e.code,mods:(e.altKey?1:0)+(e.ctrlKey?2:0)+(e.metaKey?4:0)+(e.shiftKey?8:0),t:e.isTrusted}});
add('change',function(e){return {ev:'change',id:e.target.id}});
add('input',function(e){return {ev:'input',id:e.target.id}});
add('mousemove',function(e){return {ev:'move',t:e.isTrusted}});
</script></body></html>)";

// Each part sits beside a limit that the snapshot test checks: a 200-character heading, texts of
// 41 and 40 characters, a text in an element 1px high, and 100 links. The body holds 10,009
// elements (8 + 100 + 9,900 + 1), far more than a snapshot lists.
std::string big_page() {
    std::string html = "<html><head><title>Big</title></head><body><h1>" + std::string(200, 'h') + "</h1>";
    html += "<div><span>only child</span></div><i style='display:block;height:1px'>thin</i>";
    html += "<p>" + std::string(41, 'x') + "</p><p>" + std::string(40, 'y') + "</p><button>Plain</button><input type=email>";
    for (int i = 0; i < 100; ++i) html += "<a href='/l" + std::to_string(i) + "'>link " + std::to_string(i) + "</a>";
    for (int i = 0; i < 9'900; ++i) html += "<div>d" + std::to_string(i) + "</div>";
    return html + "<p style='margin-top:3000px'>far below</p></body></html>";
}

// #main has an empty header cell and a last row one cell short; #nohead has several rows and no
// thead; #one has a single row. Card 1's name is broken over two lines to check that whitespace is
// collapsed, and only the first two cards have a link, so the others must give null for it. The
// word OTHER is filled in when the page is served.
constexpr const char* kTables = R"(<html><body>
<table id=main><thead><tr><th>Name</th><th></th><th>Age</th></tr></thead>
<tbody><tr><td>Ann</td><td>x</td><td>30</td></tr><tr><td>Bob</td><td>y</td><td>40</td></tr><tr><td>Cy</td><td>z</td></tr></tbody></table>
<table id=nohead><tr><td>k</td><td>v</td></tr><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr></table>
<table id=one><tr><td>only</td></tr></table>
<div class=card><span class=name>  Card
 1 </span><a class=more href="/c1">more</a></div>
<div class=card><span class=name>Card 2</span><a class=more href="/c2">more</a></div>
<div class=card><span class=name>Card 3</span></div>
<div class=card><span class=name>Card 4</span></div>
<div class=card><span class=name>Card 5</span></div>
<iframe id=same src="/plain"></iframe><iframe name=other src="OTHER/plain"></iframe><iframe></iframe>
</body></html>)";

// Both texts contain "abcd", but they are 17 and 16 characters long. The longer comes first, so
// taking the first containing text without a length limit would set hit to '17'.
constexpr const char* kSlack = R"(<html><body><ul>
<li onclick="window.hit='17'">abcd 0123456789ab</li><li onclick="window.hit='16'">abcd 0123456789a</li>
</ul></body></html>)";

class PageAutomation : public testing::TabsTest {
protected:
    // The handler runs per request, not at construction, so it can ask site for its port although
    // it is itself an argument of site's constructor. Targets without a branch, such as /plain,
    // get the plain paragraph with status 200.
    testing::HttpStub site{[this](const testing::StubRequest& r) {
        testing::StubResponse html{200, "<p>plain</p>", {{"Content-Type", "text/html"}}};
        if (r.target == "/form") html.body = kForm;
        else if (r.target == "/big") html.body = big_page();
        else if (r.target == "/slack") html.body = kSlack;
        else if (r.target == "/next") html.body = "<p>next</p>";
        else if (r.target == "/tables") {
            html.body = kTables;
            // The port is known only once the stub runs, so the address goes in here. The port is
            // the same as the page's; the frame counts as another origin because its host is
            // spelled localhost, so base_url() must use a different host.
            html.body.replace(html.body.find("OTHER"), 5, "http://localhost:" + std::to_string(site_port()));
        } else if (r.target == "/console") {
            // The srcdoc frame shares its parent's origin, which lets the dialog test call confirm
            // and prompt on its contentWindow. The console lines are sent on every load, so each
            // navigation back here adds more of them.
            html.body = "<script>console.log('s',1);console.error(new Error('bad'))</script><iframe srcdoc='<p>f</p>'></iframe>";
            html.headers.push_back({"Set-Cookie", "sid=abc; Path=/"});
        }
        return html;
    }};
    unsigned short site_port() const { return site.port(); }
    // A failed evaluation is recorded as a test failure and gives null, so the test goes on to its
    // next check instead of stopping here.
    Json eval(const std::string& label, const std::string& script) {
        auto v = cdp_eval_json(label, script);
        EXPECT_TRUE(v) << script << ": " << v.error();
        return v ? *v : Json();
    }
    // The kind goes into the script between single quotes unescaped, so it must not hold a quote.
    // Only /form defines log, and loading it again starts an empty one.
    Json page_log(const std::string& label, const std::string& kind) {
        return eval(label, "log.filter(function(e){return e.ev==='" + kind + "'})");
    }
};

TEST_F(PageAutomation, PointerInputIsTrustedAndLandsOnTheFirstQuad) {
    auto tab = open(site.base_url() + "/form", "embed-pointer");
    auto go = click(tab, "#go");
    ASSERT_TRUE(go) << go.error();
    EXPECT_EQ((*go)["method"], "contentQuads");
    EXPECT_EQ((*go)["selector"], "#go");

    // A wrapped inline element has one quad per line; the click lands in the first.
    auto wrapped = click(tab, "#wrap");
    ASSERT_TRUE(wrapped) << wrapped.error();
    // getClientRects gives viewport coordinates, the same system as clientX and clientY, so the
    // click's x and y can be compared with it directly.
    auto first = eval(tab, "(function(){var r=document.getElementById('wrap').getClientRects();return {n:r.length,l:r[0].left,r:r[0].right,t:r[0].top,b:r[0].bottom};})()");
    // With one line there would be just one quad and the check below would prove nothing, so the
    // text must really have wrapped.
    ASSERT_GE(first["n"].get<int>(), 2);
    double x = (*wrapped)["x"], y = (*wrapped)["y"];
    EXPECT_TRUE(x > first["l"].get<double>() && x < first["r"].get<double>() && y > first["t"].get<double>() && y < first["b"].get<double>())
        << wrapped->dump() << " " << first.dump();

    auto clicks = page_log(tab, "click");
    // Exactly one click per call: a second event for either target would break the count. It stops
    // the test on failure because the loop indexes both entries.
    ASSERT_EQ(clicks.size(), 2u) << clicks.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& result = i == 0 ? *go : *wrapped;
        EXPECT_EQ(clicks[i]["t"], true);
        // The page's own coordinates must agree with the reported ones to less than a pixel, which
        // leaves room for rounding of a fractional centre.
        EXPECT_LT(std::fabs(clicks[i]["x"].get<double>() - result["x"].get<double>()), 1.0) << clicks.dump();
        EXPECT_LT(std::fabs(clicks[i]["y"].get<double>() - result["y"].get<double>()), 1.0) << clicks.dump();
    }
    EXPECT_EQ(clicks[0]["id"], "go");
    EXPECT_EQ(clicks[1]["id"], "wrap");

    // Refusals: nothing matched, no layout box, a label outside the guard.
    EXPECT_EQ(click(tab, "#none").error(), "未找到元素: #none");
    // Unlike #none, this element is found, but display:none leaves it without a size, so the
    // message is a different one.
    EXPECT_EQ(click(tab, "#gone").error(), "[error] 元素尺寸为 0（不可见?）: #gone");
    EXPECT_EQ(hover(tab, "#none").error(), "[notfound] 未找到元素: #none");
    // The label is judged before the selector matters: only names starting with extbrowser- or
    // embed- may be driven.
    EXPECT_EQ(click("main", "#go").error(), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
    // Still the two clicks from before: none of the refused calls sent a click to this page.
    EXPECT_EQ(page_log(tab, "click").size(), 2u);

    // A selector with a quote and a backslash reaches the page intact.
    auto quoted = click(tab, R"(b[data-k="a'b\\c"])");
    // The raw string passes two backslashes, which CSS reads as one escaped backslash, so the
    // selector matches the attribute value a'b\c. Losing one level of escaping on the way would
    // leave \c, which no longer means a backslash and a c.
    ASSERT_TRUE(quoted) << quoted.error();

    // The point comes from the earlier click on #go, so nothing between the two may scroll the
    // page or move the button. A click by point has no selector to report; it tells what lies
    // under the point instead.
    auto at = click_at(tab, (*go)["x"], (*go)["y"]);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ((*at)["hit"], (Json{{"tag", "button"}, {"text", "Go"}}));
    // A point outside the viewport is no error: the call succeeds and hit is null because no
    // element lies there.
    auto outside = click_at(tab, -50, -50);
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_TRUE((*outside)["hit"].is_null());
    auto tapped = tap(tab, (*go)["x"], (*go)["y"]);
    ASSERT_TRUE(tapped) << tapped.error();
    EXPECT_EQ((*tapped)["hit"]["tag"], "button");

    auto moved = hover(tab, "#next");
    ASSERT_TRUE(moved) << moved.error();
    // Earlier clicks may have logged moves as well, so the check takes the last entry, not a
    // count.
    auto moves = page_log(tab, "move");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back()["t"], true);
}

TEST_F(PageAutomation, KeyboardFormsAndWaits) {
    auto tab = open(site.base_url() + "/form", "embed-keys");
    // The field starts as "abc". Getting "xyz" and not "abcxyz" shows that typing replaces the old
    // value of an input.
    ASSERT_TRUE(type_text(tab, "#name", "xyz"));
    EXPECT_EQ(eval(tab, "document.getElementById('name').value"), "xyz");
    ASSERT_TRUE(type_text(tab, "#edit", "new "));
    // An editable element is different: the old text must survive next to the new one. The check
    // leaves open whether the insertion lands before or after it.
    auto edited = eval(tab, "document.getElementById('edit').textContent").get<std::string>();
    EXPECT_NE(edited.find("old"), std::string::npos) << edited;
    EXPECT_NE(edited.find("new"), std::string::npos) << edited;
    EXPECT_EQ(type_text(tab, "#none", "x").error(), "未找到元素: #none");

    // Empty text empties the field and leaves the focus there for the keys.
    ASSERT_TRUE(type_text(tab, "#name", ""));
    EXPECT_EQ(eval(tab, "document.getElementById('name').value"), "");
    // The keys build on one another: a gives "a", Shift+b gives "ab", Ctrl+a selects both, 5
    // leaves "5", and Enter adds nothing to a single-line field. Changing the order changes the
    // value expected below.
    for (std::string key : {"a", "Shift+b", "Ctrl+a", "5", "Enter"}) {
        auto pressed = press_key(tab, key);
        ASSERT_TRUE(pressed) << key << ": " << pressed.error();
        // The result echoes the key as it was asked for, "Shift+b" included, while the page's log
        // splits it into key b and mods 8.
        EXPECT_EQ((*pressed)["key"], key);
    }
    // Ctrl+a selected "ab" as a person's shortcut does, so the 5 replaced it.
    EXPECT_EQ(eval(tab, "document.getElementById('name').value"), "5");
    // An unknown key is refused before anything is sent, so the log compared below has no F5
    // entry.
    EXPECT_TRUE(press_key(tab, "F5").error().starts_with("[error] 无法识别的按键: F5"));
    auto keys = page_log(tab, "key");
    // This is every keydown since the page loaded. The type_text calls came earlier and left no
    // entry, so text reaches the field without key events, and only press_key produces them.
    EXPECT_EQ(keys, Json::parse(R"([{"ev":"key","key":"a","code":"KeyA","mods":0,"t":true},
        {"ev":"key","key":"b","code":"KeyB","mods":8,"t":true},{"ev":"key","key":"a","code":"KeyA","mods":2,"t":true},
        {"ev":"key","key":"5","code":"Digit5","mods":0,"t":true},{"ev":"key","key":"Enter","code":"Enter","mods":0,"t":true}])"));

    auto chosen = select_value(tab, "#pick", "b");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, (Json{{"ok", true}, {"selector", "#pick"}, {"value", "b"}}));
    EXPECT_EQ(select_value(tab, "#pick", "zzz").error(), "[error] 选择失败（元素未找到 / 无此 value）: selector=#pick value=zzz");
    // The events were fired for the refused value too.
    EXPECT_EQ(eval(tab, "log.filter(function(e){return e.ev==='change'&&e.id==='pick'}).length"), 2);

    // With a selector given, a missing target is an error even though to_bottom is set; it doesn't
    // fall back to scrolling the page.
    EXPECT_EQ(scroll(tab, {.selector = "#none", .to_bottom = true}).error(), "[notfound] 滚动目标未找到: selector=Some(\"#none\")");
    ASSERT_TRUE(scroll(tab, {.x = 0, .y = 0}));

    struct Wait {
        WaitRequest request;
        bool ok;
    };
    // Each of these conditions already holds, so the wait must return in under a second. An empty
    // url_contains matches any address, a selector without a state is met by the visible #go, and
    // "hidden" is met both by an element without a box and by one that isn't in the page at all.
    for (const auto& w : std::vector<Wait>{{{.url_contains = ""}, true},
                                           {{.selector = "#gone", .state = "hidden"}, true},
                                           {{.selector = "#go"}, true},
                                           {{.selector = "#none", .state = "hidden"}, true}}) {
        auto waited = wait_for(tab, w.request);
        ASSERT_TRUE(waited) << waited.error();
        EXPECT_LT((*waited)["waitedMs"].get<std::uint64_t>(), 1000u);
    }
    // Two rules in one call. "hidden" was met at once for #gone above, so timing out on "Hidden"
    // shows that the state is matched by case. The timeout of 0 is raised to 1000 ms, as the
    // message reports.
    auto timed_out = wait_for(tab, {.selector = "#gone", .state = "Hidden", .timeout_ms = 0});
    EXPECT_EQ(timed_out.error(), "[timeout] 等待条件超时（1000ms）：selector=Some(\"#gone\") state=Some(\"Hidden\") url_contains=None");
}

TEST_F(PageAutomation, ReadoutsAndTheDialogPolicy) {
    auto big = open(site.base_url() + "/big", "embed-big");
    auto snap = snapshot(big);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ((*snap)["title"], "Big");
    // The heading's 200 characters are cut to 80.
    EXPECT_EQ((*snap)["headings"], (Json::array({{{"tag", "h1"}, {"text", std::string(80, 'h')}}})));
    // The page has 100 links, and the list stops at 40. The hrefs are resolved: /l0 comes back
    // with the site's address in front.
    ASSERT_EQ((*snap)["links"].size(), 40u);
    EXPECT_EQ((*snap)["links"][0], (Json{{"text", "link 0"}, {"href", site.base_url() + "/l0"}}));
    EXPECT_EQ((*snap)["buttons"], (Json::array({{{"text", "Plain"}}})));
    EXPECT_EQ((*snap)["inputs"], (Json::array({{{"type", "email"}}})));
    auto clickables = (*snap)["clickables"];
    ASSERT_EQ(clickables.size(), 60u);
    // The set is for looking texts up; repeated texts fold into one, which is why the size is
    // checked on the array first.
    std::set<std::string> texts;
    for (const auto& c : clickables) texts.insert(c["text"].get<std::string>());
    EXPECT_TRUE(texts.contains("only child"));
    // The length limit is inclusive: 40 characters are listed and 41 are not. The element holding
    // "thin" has a short enough text but is only 1px high, so it is left out too.
    EXPECT_TRUE(texts.contains(std::string(40, 'y')));
    EXPECT_FALSE(texts.contains(std::string(41, 'x')));
    EXPECT_FALSE(texts.contains("thin"));
    for (const auto& c : clickables)
        if (c["text"] == "only child") {
            // The div and its only child have the same text. The entry must be the inner span, not
            // the box around it.
            EXPECT_EQ(c["tag"], "span");
        }
    EXPECT_EQ(snapshot("main").error(), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");

    auto tab = open(site.base_url() + "/console", "embed-read");
    // The page's console and network events reach the tab's own session in their own time.
    auto console = console_entries(tab);
    // The lambda assigns the outer variable, so the checks below look at the last reading taken
    // and can print it if the wait runs out.
    testing::eventually([&] {
        console = console_entries(tab);
        return console && (*console)["console"].size() >= 2;
    });
    ASSERT_TRUE(console) << console.error();
    ASSERT_GE((*console)["console"].size(), 2u) << console->dump();
    // Arguments are joined by a space and strings keep their JSON quotes, so console.log('s',1)
    // reads "s" 1.
    EXPECT_EQ((*console)["console"][0], (Json{{"level", "log"}, {"text", "\"s\" 1"}}));
    EXPECT_EQ((*console)["console"][1]["level"], "error");
    // Only the start is compared, because the text of an Error can go on with its stack.
    EXPECT_TRUE((*console)["console"][1]["text"].get<std::string>().starts_with("Error: bad")) << console->dump();
    const Json response{{"phase", "response"}, {"url", site.base_url() + "/console"}, {"status", 200}};
    auto network = network_entries(tab);
    testing::eventually([&] {
        network = network_entries(tab);
        // A failed reading counts as not there yet and is tried again.
        if (!network) return false;
        const auto& seen = (*network)["network"];
        return std::find(seen.begin(), seen.end(), response) != seen.end();
    });
    ASSERT_TRUE(network) << network.error();
    auto entries = (*network)["network"];
    // The request goes out before its response arrives, so once the response has been seen the
    // same reading must hold both. Entries are searched for whole, as other traffic may stand
    // around them.
    EXPECT_NE(std::find(entries.begin(), entries.end(), Json{{"phase", "request"}, {"method", "GET"}, {"url", site.base_url() + "/console"}}),
              entries.end())
        << entries.dump();
    EXPECT_NE(std::find(entries.begin(), entries.end(), response), entries.end());
    // A label that has no session gives an empty list, not an error.
    auto empty = console_entries("embed-no-session");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Json{{"label", "embed-no-session"}, {"console", Json::array()}}));

    // No policy: accept. Dismiss survives a navigation; frames are answered through DevTools.
    EXPECT_EQ(eval(tab, "[confirm('a'), prompt('m','d'), prompt('m')]"), Json::parse(R"([true,"d",""])"));
    // From here on confirm gives false and prompt gives null. Before a policy was set, prompt gave
    // back its own default "d", or an empty text when it had none.
    auto set = handle_dialog(tab, false, std::nullopt);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, (Json{{"ok", true}, {"label", tab}, {"accept", false}}));
    EXPECT_EQ(eval(tab, "[confirm('a'), prompt('m','d')]"), Json::parse(R"([false,null])"));
    ASSERT_TRUE(navigate(tab, site.base_url() + "/next"));
    // The script must run in the new document, so the test waits for the load; otherwise the old
    // page could answer and the policy's survival would go untested.
    loaded(tab, "/next");
    EXPECT_EQ(eval(tab, "[confirm('a'), prompt('m','d')]"), Json::parse(R"([false,null])"));
    ASSERT_TRUE(navigate(tab, site.base_url() + "/console"));
    loaded(tab, "/console");
    // This calls the frame's own confirm, not the top window's. The answer is still the dismissal,
    // and it leaves the note searched for below in the console list.
    EXPECT_EQ(eval(tab, "document.querySelector('iframe').contentWindow.confirm('in frame?')"), false);
    // The page's own messages of its load may come after the note: it is looked for, not taken last.
    const Json note{{"level", "info"}, {"text", "[dialog:confirm] in frame?（已自动应答）"}};
    auto heard = console_entries(tab);
    EXPECT_TRUE(testing::eventually([&] {
        heard = console_entries(tab);
        if (!heard) return false;
        const auto& said = (*heard)["console"];
        return std::find(said.begin(), said.end(), note) != said.end();
    })) << (heard ? heard->dump() : heard.error());
    // A given text wins over the prompt's own default: the result is "typed", not "d". The frame's
    // prompt, which has no default, gets it too.
    ASSERT_TRUE(handle_dialog(tab, true, "typed"));
    EXPECT_EQ(eval(tab, "[confirm('a'), prompt('m','d')]"), Json::parse(R"([true,"typed"])"));
    EXPECT_EQ(eval(tab, "document.querySelector('iframe').contentWindow.prompt('p?')"), "typed");
}

TEST_F(PageAutomation, RecordingMasksSecretsRefusesFramesAndReplaysWithRepairs) {
    auto tab = open(site.base_url() + "/form", "embed-rec");
    ASSERT_TRUE(click(tab, "#go"));
    ASSERT_TRUE(select_value(tab, "#pick", "b"));
    // The page receives se'cret, a newline and 2. Setting a value by script fires nothing, so the
    // change event is dispatched by hand and must bubble. Single-line inputs drop the newline,
    // giving se'cret2, while the textarea keeps it.
    eval(tab, "['pw','otp','name','msg'].forEach(function(id){var e=document.getElementById(id);e.value='se\\'cret\\n2';"
              "e.dispatchEvent(new Event('change',{bubbles:true}));});true");
    // A frame's script calls the recorder's binding: dropped.
    eval(tab, "document.querySelector('iframe').contentWindow.__tarnlexRec(JSON.stringify({type:'goto',url:'javascript:alert(1)'}));true");
    // The binding calls arrive as events on the tab's own session, in their own time.
    Fallible<Recording> got;
    Json actions;
    testing::eventually([&] {
        got = recording_get(tab);
        // A failed reading gives an empty array, so the wait goes on until the opening goto and
        // the six actions are all there.
        actions = got ? core::json_value<Json>(got->actions) : Json::array();
        return actions.size() >= 7;
    });
    ASSERT_TRUE(got) << got.error();
    // The password field and the one-time-code field are recorded as ***, so the real value never
    // enters the list. The other two keep theirs, quote and newline included, which puts the
    // export's escaping to the test further down.
    Json expected = Json::parse(R"([{"type":"click","selector":"#go","text":"Go","href":null},
        {"type":"input","selector":"#pick","value":"b"},{"type":"input","selector":"#pw","value":"***"},
        {"type":"input","selector":"#otp","value":"***"},{"type":"input","selector":"#name","value":"se'cret2"},
        {"type":"input","selector":"#msg","value":"se'cret\n2"}])");
    // This must stop the test when it fails: the comparison below steps back six entries from the
    // end.
    ASSERT_GE(actions.size(), 7u) << actions.dump();
    EXPECT_EQ(actions[0], (Json{{"type", "goto"}, {"url", site.base_url() + "/form"}})) << actions.dump();
    EXPECT_EQ(Json(std::vector<Json>(actions.end() - 6, actions.end())), expected) << actions.dump();
    // The frame sent a well-formed goto, so its absence from the whole list shows that the call
    // was dropped for where it came from.
    EXPECT_EQ(actions.dump().find("javascript:"), std::string::npos);

    // The export is a valid module whatever the values hold.
    testing::TempDir dir;
    testing::write_file(dir.path() / "flow.mjs", got->playwright);
    // --check makes node parse the module without running it, so an unescaped quote or newline in
    // a value shows up as a syntax error. The test needs node on the PATH.
    auto check = core::run_hidden(core::Command{.program = "node", .args = {"--check", (dir.path() / "flow.mjs").string()}},
                                  std::chrono::seconds(30));
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->success()) << check->stderr_data << got->playwright;

    ASSERT_TRUE(recording_clear(tab));
    EXPECT_TRUE(recording_get(tab)->actions.empty());
    // Without a list the tab's own recording is replayed, and that was just cleared; an empty list
    // passed in ends in the same error.
    EXPECT_EQ(recording_replay(tab, std::nullopt, 0).error(), "[error] 没有可重放的操作（未录制或未传 actions）");
    EXPECT_EQ(recording_replay(tab, std::vector<Json>{}, 0).error(), "[error] 没有可重放的操作（未录制或未传 actions）");

    auto form = site.base_url() + "/form";
    // Step 1 is repaired by its href and step 4 by its text. Step 3 loads the form again, which
    // also starts a new log, so just the click of step 4 is counted below. Steps 2, 6 and 7 fail
    // without stopping the ones after them.
    std::vector<Json> steps = {
        {{"type", "goto"}, {"url", form}},
        {{"type", "click"}, {"selector", "#missing"}, {"href", "/next"}},
        {{"type", "goto"}, {"url", "javascript:alert(1)"}},
        {{"type", "navigate"}, {"url", form}},
        {{"type", "click"}, {"selector", "#missing"}, {"text", "Go"}},
        {{"type", "input"}, {"selector", "#name"}, {"value", "filled"}},
        {{"type", "click"}, {"selector", "#missing"}, {"text", "Nope"}},
        {{"type", "hover"}, {"selector", "#go"}},
        {{"type", "click"}, {"selector", "#__tarnlexBar"}},
    };
    auto replay = recording_replay(tab, steps, 0);
    ASSERT_TRUE(replay) << replay.error();
    // Nine steps go in but total is 8, as the click on #__tarnlexBar isn't counted; 5 done and 3
    // errors make up the 8. Indexes start at 0. The raw string needs its own delimiter because the
    // text contains a closing bracket followed by a quote.
    EXPECT_EQ(core::json_value<Json>(*replay), Json::parse(R"j({"ok":false,"label":"embed-rec","total":8,"done":5,
        "recovered":[{"step":1,"via":"href","href":"/next"},{"step":4,"via":"text","text":"Go"}],
        "errors":[{"step":2,"type":"goto","selector":"","error":"[error] 只重放 http/https/file 地址: javascript:alert(1)"},
                  {"step":6,"type":"click","selector":"#missing","error":"未找到元素: #missing; 文本兜底失败: 按文本未找到可点击元素: Nope"},
                  {"step":7,"type":"hover","selector":"#go","error":"未知操作类型: hover"}]})j"));
    EXPECT_EQ(eval(tab, "[location.pathname, document.getElementById('name').value, log.filter(function(e){return e.ev==='click'&&e.id==='go'}).length]"),
              Json::parse(R"(["/form","filled",1])"));

    // The text repair takes a containing text at most 12 characters longer.
    ASSERT_TRUE(navigate(tab, site.base_url() + "/slack"));
    loaded(tab, "/slack");
    // "abcd" has 4 characters, so a text of up to 16 is accepted. The 17-character item is passed
    // over although it comes first, and hit becomes '16'.
    auto slack = recording_replay(tab, std::vector<Json>{{{"type", "click"}, {"selector", "#zz"}, {"text", "abcd"}}}, 0);
    ASSERT_TRUE(slack) << slack.error();
    EXPECT_EQ(slack->done, 1u);
    EXPECT_EQ(eval(tab, "window.hit"), "16");
}

TEST_F(PageAutomation, ExtractionFramesAssertionsStorageAndCookies) {
    auto tab = open(site.base_url() + "/tables", "embed-data");
    // A field without attr gives the element's text; one with attr gives that attribute as
    // written, so the links stay /c1 and aren't resolved.
    std::vector<Json> fields = {{{"name", "name"}, {"selector", ".name"}}, {{"name", "link"}, {"selector", "a.more"}, {"attr", "href"}}};
    struct Extraction {
        std::optional<std::string> container;
        std::optional<std::uint64_t> limit;
        std::size_t count;
    };
    // A limit of 0 gives all five cards, just as no limit does. A container that matches nothing
    // is a success with count 0.
    for (const auto& e : std::vector<Extraction>{{".card", 2, 2}, {".card", 0, 5}, {".card", std::nullopt, 5}, {".none", std::nullopt, 0}}) {
        auto r = extract(tab, fields, e.container, e.limit);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["count"], e.count);
        EXPECT_EQ((*r)["data"].size(), e.count);
    }
    auto cards = extract(tab, fields, ".card", 3);
    EXPECT_EQ((*cards)["data"], Json::parse(R"([{"name":"Card 1","link":"/c1"},{"name":"Card 2","link":"/c2"},{"name":"Card 3","link":null}])"));
    // Without a container the data is a single object, not an array, filled from the first match
    // of each selector in the page.
    auto whole = extract(tab, fields, std::nullopt, std::nullopt);
    EXPECT_EQ(*whole, (Json{{"label", tab}, {"count", 1}, {"data", {{"name", "Card 1"}, {"link", "/c1"}}}}));
    EXPECT_EQ(extract(tab, {}, std::nullopt, std::nullopt).error(), "[error] fields 不能为空（每项 {name, selector, attr?}）");

    // Without a selector the first table, #main, is taken. The empty header stays empty in headers
    // but becomes col1 as an object key, and the short row simply lacks Age.
    auto main_table = extract_table(tab, std::nullopt);
    ASSERT_TRUE(main_table) << main_table.error();
    EXPECT_EQ((*main_table)["table"], Json::parse(R"({"headers":["Name","","Age"],"rows":[["Ann","x","30"],["Bob","y","40"],["Cy","z"]],
        "objects":[{"Name":"Ann","col1":"x","Age":"30"},{"Name":"Bob","col1":"y","Age":"40"},{"Name":"Cy","col1":"z"}]})"));
    // Without a thead the first row serves as the headers, provided that rows follow it.
    EXPECT_EQ((*extract_table(tab, "#nohead"))["table"], Json::parse(R"({"headers":["k","v"],"rows":[["a","1"],["b","2"]],
        "objects":[{"k":"a","v":"1"},{"k":"b","v":"2"}]})"));
    // A lone row stays data: there are no headers and so no objects.
    EXPECT_EQ((*extract_table(tab, "#one"))["table"], Json::parse(R"({"headers":[],"rows":[["only"]],"objects":[]})"));
    EXPECT_EQ(extract_table(tab, "#none").error(), "[notfound] 未找到 <table>");

    auto frames = list_frames(tab);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ((*frames)["count"], 3);
    // An attribute the frame doesn't have comes back as null, while src is resolved to a full
    // address.
    EXPECT_EQ((*frames)["frames"][0], (Json{{"index", 0}, {"src", site.base_url() + "/plain"}, {"name", nullptr}, {"id", "same"}, {"sameOrigin", true}}));
    EXPECT_EQ((*frames)["frames"][1]["sameOrigin"], false);
    EXPECT_EQ((*frames)["frames"][1]["name"], "other");
    EXPECT_TRUE((*frames)["frames"][2]["src"].is_null());

    // Three pass and three fail, and a bad selector or an unknown type fails only its own entry,
    // so the call as a whole still succeeds. The count is compared with "5" given as text, and
    // textEquals looks at the first of the five names.
    auto checked = assert_page(tab, {{{"type", "exists"}, {"selector", "table"}},
                                     {{"type", "count"}, {"selector", ".card"}, {"expected", "5"}},
                                     {{"type", "textEquals"}, {"selector", ".card .name"}, {"expected", "Card 1"}},
                                     {{"type", "textContains"}, {"selector", "#none"}, {"expected", "x"}},
                                     {{"type", "exists"}, {"selector", "[[bad"}},
                                     {{"type", "bogus"}}});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["ok"], false);
    EXPECT_EQ((*checked)["passed"], 3);
    EXPECT_EQ((*checked)["failed"], 3);
    EXPECT_EQ((*checked)["results"][3]["actual"], nullptr);
    EXPECT_TRUE((*checked)["results"][4].contains("error"));
    EXPECT_EQ((*checked)["results"][5]["error"], "unknown assert type: bogus");
    EXPECT_FALSE((*checked)["results"][5].contains("expected"));
    EXPECT_EQ(assert_page(tab, {}).error(), "[error] assertions 不能为空");

    // Storage holds text only, so 1 is read back as "1" and the nested object as "[object
    // Object]".
    auto stored = storage_set(tab, Json::parse(R"({"a":1,"b":{"c":2}})"), std::nullopt, false);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, (Json{{"ok", true}, {"label", tab}, {"kind", "local"}, {"count", 2}}));
    // The kind is matched by case: "Session" isn't session storage and falls back to local, as the
    // result says.
    auto read = storage_get(tab, "Session");
    EXPECT_EQ(*read, (Json{{"label", tab}, {"kind", "local"}, {"items", {{"a", "1"}, {"b", "[object Object]"}}}}));
    // Items may also come as JSON text. It must hold an object: an array is refused by type, and
    // broken JSON gets a message ending in the parser's reason.
    ASSERT_TRUE(storage_set(tab, R"({"s":true})", "session", false));
    EXPECT_EQ((*storage_get(tab, "session"))["items"], (Json{{"s", "true"}}));
    EXPECT_EQ(storage_set(tab, "[1]", std::nullopt, false).error(), "[error] items 必须是 { 键: 字符串值 } 对象");
    EXPECT_TRUE(storage_set(tab, "{oops", std::nullopt, false).error().starts_with("[error] items 是字符串但不是合法 JSON 对象: "));
    // With the last argument true the old items are removed, so an empty object leaves the storage
    // empty.
    EXPECT_EQ((*storage_set(tab, Json::object(), std::nullopt, true))["count"], 0);
    EXPECT_EQ((*storage_get(tab, std::nullopt))["items"], Json::object());

    // The sid cookie is set by the response to /console, so that page must load before the cookies
    // are read.
    ASSERT_TRUE(navigate(tab, site.base_url() + "/console"));
    loaded(tab, "/console");
    auto cookies = get_cookies(tab, std::nullopt);
    ASSERT_TRUE(cookies) << cookies.error();
    EXPECT_EQ(cookie_header((*cookies)["cookies"]), (std::vector<std::string>{"sid=abc"}));
    auto set = set_cookies(tab, {{{"name", "k"}, {"value", "v"}, {"url", site.base_url()}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ((*set)["count"], 1);
    auto both = get_cookies(tab, std::vector<std::string>{site.base_url() + "/"});
    auto pairs = cookie_header((*both)["cookies"]);
    // The order of the two cookies isn't part of the check, so they are sorted before comparing.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::string>{"k=v", "sid=abc"}));
    EXPECT_EQ(set_cookies(tab, {}).error(), "[error] cookies 不能为空");
    // A cookie with a name alone is turned down by the browser itself, and the error names the
    // DevTools command that failed.
    EXPECT_TRUE(set_cookies(tab, {{{"name", "bad"}}}).error().starts_with("CDP 命令 Network.setCookies 出错"));
}

}  // namespace
}  // namespace tarnlex::browser
