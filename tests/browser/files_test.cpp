// Files in and out of real tab pages: file inputs, uploads by path and through the chooser,
// pasted and dropped files, page downloads and browser_download, and network mocking.
#include <gtest/gtest.h>

#include "browser/downloads.h"
#include "browser/mock.h"
#include "browser/page.h"
#include "browser/pointer.h"
#include "browser/tab_fixture.h"
#include "browser/tab_state.h"
#include "browser/uploads.h"
#include "ipc/events.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using Json = nlohmann::json;

// The loaded page has three file inputs: one in the document, one hidden in an open shadow root
// and one inside a frame. The input behind Pick is made by a click and never joins the document,
// so no selector can reach it. Pasted and dropped files are noted in window.seen as name, type and
// size. The raw string has its own delimiter because the onclick text holds a closing bracket
// followed by a quote, which would end a plain one.
constexpr const char* kFilesPage = R"h(<html><body>
<input type=file id=f1 multiple name=docs accept=".txt">
<div id=host></div>
<button id=pick onclick="var i=document.createElement('input');i.type='file';i.onchange=function(){window.picked=Array.from(i.files).map(function(f){return f.name})};i.click()">Pick</button>
<div id=drop style="width:100px;height:50px">drop</div>
<a id=dl href="/file.bin">report</a><a id=save href="/file.bin" download="saved.bin">save</a><a id=hop href="/redirect">hop</a>
<iframe srcdoc="<input type=file id=inner>"></iframe>
<script>
document.getElementById('host').attachShadow({mode:'open'}).innerHTML='<input type=file style=display:none>';
window.seen=[];
['paste','drop'].forEach(function(t){document.getElementById('drop').addEventListener(t,function(e){
  var d=e.clipboardData||e.dataTransfer;seen.push({ev:t,files:Array.from(d.files).map(function(f){return f.name+'|'+f.type+'|'+f.size})})})});
</script></body></html>)h";

class PageFiles : public testing::TabsTest {
protected:
    void SetUp() override {
        TabsTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // before going on.
        if (IsSkipped()) return;
        set_screenshot_root(cache.path());
        set_download_folder(downloads.path());
    }
    void TearDown() override {
        // The folder setting lives outside the fixture, so it is cleared before the TempDir it
        // points to is destroyed with the members.
        set_download_folder(std::nullopt);
        TabsTest::TearDown();
    }
    Json eval(const std::string& label, const std::string& script) {
        auto v = cdp_eval_json(label, script);
        // A failed script is reported without ending the test and yields a null Json. The message
        // is built only on failure, so the error is not read from a result that holds a value.
        EXPECT_TRUE(v) << script << ": " << v.error();
        return v ? *v : Json();
    }
    std::string file(const std::string& name, const std::string& text) {
        testing::write_file(inputs.path() / name, text);
        return (inputs.path() / name).string();
    }
    testing::TempDir cache, downloads, inputs;
    testing::HttpStub site{[this](const testing::StubRequest& r) {
        testing::StubResponse html{200, "<p>plain</p>", {{"Content-Type", "text/html"}}};
        if (r.target == "/files") {
            html.body = kFilesPage;
            html.headers.push_back({"Set-Cookie", "sid=abc; Path=/"});
        } else if (r.target == "/file.bin") {
            html = {200, "0123456789", {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"report 1.txt\""}}};
        } else if (r.target == "/redirect") {
            // The target is this same stub under the name localhost, which makes it another origin
            // while its requests still show up in site.requests().
            html = {302, "", {{"Location", "http://localhost:" + std::to_string(port()) + "/final"}}};
        } else if (r.target == "/final") {
            html = {200, "final", {{"Content-Type", "text/plain"}}};
        } else if (r.target == "/missing.bin") {
            html = {404, "gone", {}};
        } else if (r.target.starts_with("/api/")) {
            html = {200, "from server", {{"Content-Type", "text/plain"}}};
        }
        return html;
    }};
    unsigned short port() const { return site.port(); }
};

TEST_F(PageFiles, InputsUploadsAndPastedFiles) {
    auto tab = open(site.base_url() + "/files", "embed-files");
    auto inputs_found = find_file_inputs(tab);
    ASSERT_TRUE(inputs_found) << inputs_found.error();
    EXPECT_EQ((*inputs_found)["count"], 3);
    auto list = (*inputs_found)["inputs"];
    EXPECT_EQ(list[0], (Json{{"index", 0}, {"selector", "#f1"}, {"id", "f1"}, {"name", "docs"}, {"accept", ".txt"}, {"multiple", true},
                             {"disabled", false}, {"visible", true}, {"frame", nullptr}}));
    // The shadow input has no id and the framed one has id=inner, yet both get a marker attribute
    // as selector, whose value is the input's index in this list.
    EXPECT_EQ(list[1]["selector"], "input[data-tarnlex-fileinput=\"1\"]");
    EXPECT_EQ(list[1]["visible"], false);
    EXPECT_EQ(list[2]["frame"], "iframe#0");
    EXPECT_EQ(list[2]["selector"], "input[data-tarnlex-fileinput=\"2\"]");

    auto a = file("a.txt", "alpha");
    auto b = file("b.PNG", "png!");
    auto relative = std::filesystem::relative(b).string();
    auto uploaded = upload(tab, "#f1", {a, relative});
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ((*uploaded)["files"], (Json{std::filesystem::canonical(a).string(), std::filesystem::canonical(b).string()}));
    EXPECT_EQ(eval(tab, "Array.from(document.getElementById('f1').files).map(function(f){return f.name+':'+f.size})"), (Json{"a.txt:5", "b.PNG:4"}));
    EXPECT_EQ(upload(tab, "#f1", {a, inputs.path().string() + "/none"}).error(), "[notfound] 文件不存在或不是文件: " + inputs.path().string() + "/none");
    EXPECT_EQ(upload(tab, "#none", {a}).error(), "[notfound] 未找到元素（或非 DOM 元素）: #none");
    // The div exists, so the refusal comes from the browser's own command; only the prefix is
    // compared because the rest is Chromium's wording.
    EXPECT_TRUE(upload(tab, "#drop", {a}).error().starts_with("DOM.setFileInputFiles 出错: ")) << upload(tab, "#drop", {a}).error();
    EXPECT_EQ(upload(tab, "#f1", {}).error(), "[error] files 不能为空");

    // An input the page makes on click is reached through the chooser.
    auto chosen = upload_by_click(tab, "#pick", {a});
    ASSERT_TRUE(chosen) << chosen.error();
    // selectSingle follows from the page's input, which has no multiple attribute. The change
    // handler may run after the call returns, hence the wait below, where ||null turns a missing
    // picked into a JSON null.
    EXPECT_EQ((*chosen)["mode"], "selectSingle");
    ASSERT_TRUE(testing::eventually([&] { return eval(tab, "window.picked||null") == Json{"a.txt"}; }));
    EXPECT_EQ(upload_by_click(tab, "#none", {a}).error(), "[notfound] 未找到点击目标元素（clickSelector 不命中）");

    auto pasted = paste_file(tab, "#drop", {a, b}, std::nullopt);
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_EQ(*pasted, (Json{{"ok", true}, {"selector", "#drop"}, {"mode", "paste"}, {"count", 2}}));
    ASSERT_TRUE(paste_file(tab, "#drop", {a}, "drop"));
    // b.PNG holds the four characters png!, so its image/png can only come from the extension,
    // matched without regard to case. The first entry came from the call with nullopt, which means
    // paste.
    EXPECT_EQ(eval(tab, "window.seen"), Json::parse(R"([{"ev":"paste","files":["a.txt|text/plain|5","b.PNG|image/png|4"]},
        {"ev":"drop","files":["a.txt|text/plain|5"]}])"));
    EXPECT_EQ(paste_file(tab, "#drop", {a}, "Paste").error(), "[error] mode 只能是 paste 或 drop");
    EXPECT_EQ(paste_file(tab, "#none", {a}, std::nullopt).error(), "[notfound] 未找到投放目标元素: #none");
}

TEST_F(PageFiles, DownloadsKeepExistingFilesAndCookiesStayWithTheirOrigin) {
    auto tab = open(site.base_url() + "/files", "embed-dl");
    auto first = download(tab, {.selector = "#dl"});
    ASSERT_TRUE(first) << first.error();
    // With no dir given, the file goes to a folder named after the tab under the screenshot root.
    // Its name comes from Content-Disposition and not from the address.
    auto folder = cache.path() / "preview-downloads" / tab;
    EXPECT_EQ(*first, (Json{{"ok", true}, {"url", site.base_url() + "/file.bin"}, {"file", (folder / "report 1.txt").string()},
                            {"downloadPath", folder.string()}, {"bytes", 10}}));
    // Both save the same server name into one folder: the second download takes report 1.txt, the
    // third finds it there and becomes report 1 (1).txt.
    auto second = download(tab, {.url = site.base_url() + "/file.bin", .dir = downloads.path().string()});
    auto third = download(tab, {.url = site.base_url() + "/file.bin", .dir = downloads.path().string()});
    ASSERT_TRUE(second && third);
    EXPECT_EQ((*third)["file"], (downloads.path() / "report 1 (1).txt").string());
    EXPECT_EQ(testing::read_file(downloads.path() / "report 1.txt"), "0123456789");

    // The redirect to another origin is followed without the first origin's cookie.
    auto hopped = download(tab, {.selector = "#hop", .dir = downloads.path().string()});
    ASSERT_TRUE(hopped) << hopped.error();
    // /final sends no Content-Disposition, and the file is named after the address the redirect
    // led to, not after /redirect.
    EXPECT_EQ(testing::read_file(downloads.path() / "final"), "final");
    std::map<std::string, std::map<std::string, std::string>> seen;
    for (const auto& r : site.requests()) seen[r.target] = r.headers;
    // Shows that the cookie does go to its own origin, without which its absence from /final would
    // prove nothing.
    EXPECT_EQ(seen["/redirect"]["cookie"], "sid=abc");
    EXPECT_FALSE(seen["/final"].contains("cookie")) << seen["/final"]["cookie"];
    EXPECT_EQ(seen["/final"]["referer"], site.base_url() + "/files");
    struct Refusal {
        DownloadRequest request;
        std::string error;
    };
    for (const auto& c : std::vector<Refusal>{{{}, "[error] 需提供 url 或 selector（指向 <a> 或带 href/src 的元素）"},
                                              {{.selector = "#drop"}, "[notfound] 元素无 href/src 或未找到: #drop"},
                                              {{.url = "x", .dir = "relative/dir"}, "[error] dir 必须是绝对路径: relative/dir"},
                                              {{.url = "javascript:alert(1)"}, "[error] 只下载 http/https 地址: <invalid url>"},
                                              {{.url = site.base_url() + "/missing.bin"}, "[error] 下载 HTTP 404: " + site.base_url() + "/missing.bin"}})
    {
        auto refused = download(tab, c.request);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }

    // A download the page starts lands in the download folder under a free name (the server's
    // name wins over the link's).
    std::vector<Json> events;
    std::mutex mu;
    auto sub = ipc::subscribe([&](const ipc::Event& e) {
        if (e.name != kDownloadEvent) return;
        std::lock_guard lock(mu);
        events.push_back(e.payload);
    });
    ASSERT_TRUE(click(tab, "#save"));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mu);
        return events.size() == 2;
    }));
    // The second and third downloads above took report 1.txt and report 1 (1).txt, so the next
    // free number is 2.
    auto saved = (downloads.path() / "report 1 (2).txt").string();
    EXPECT_EQ(events[0], (Json{{"label", tab}, {"phase", "started"}, {"url", site.base_url() + "/file.bin"}, {"path", saved}, {"fileName", "report 1 (2).txt"}}));
    EXPECT_EQ(events[1], (Json{{"label", tab}, {"phase", "finished"}, {"url", site.base_url() + "/file.bin"}, {"path", saved},
                               {"fileName", "report 1 (2).txt"}, {"success", true}}));
    EXPECT_EQ(testing::read_file(saved), "0123456789");
}

TEST_F(PageFiles, MockedAnswersAndRulesThatCannotBeSent) {
    auto tab = open(site.base_url() + "/files", "embed-mock");
    // A pattern needs no stars to match: /api/blocked is found although the request address also
    // has a scheme and host. In the last rule the number 5 and the object given as body are not
    // text, so that header is left out and the body is sent empty, while status 201 and X-A still
    // apply.
    std::vector<Json> rules = {{{"urlPattern", "*/api/users*"}, {"action", "fulfill"}, {"body", "[]"}},
                               {{"urlPattern", "/api/blocked"}, {"action", "block"}},
                               {{"urlPattern", "/api/custom"}, {"action", "fulfill"}, {"status", 201}, {"headers", {{"X-A", "1"}, {"X-N", 5}}},
                                {"body", {{"not", "text"}}}}};
    auto set = network_mock(tab, rules, std::nullopt);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, (Json{{"ok", true}, {"label", tab}, {"enabled", true}, {"rules", 3}}));
    EXPECT_TRUE(network_mock(tab, rules, true));  // a second call starts no second interceptor
    // Fetches one address after another, so the results keep the order of the list. A rejected
    // fetch, such as a blocked one, becomes the text failed.
    const std::string probe =
        "(async function(){var out=[];for(const u of ['/api/users?id=1','/api/blocked','/api/custom','/api/other']){try{var r=await fetch(u);"
        "out.push([r.status,r.headers.get('content-type'),r.headers.get('access-control-allow-origin'),r.headers.get('x-a'),r.headers.get('x-n'),await r.text()]);}"
        "catch(e){out.push('failed')}}return out;})()";
    // Both mocked answers carry a JSON content type and an open access-control-allow-origin that
    // their rules do not name. /api/other matches no rule and comes from the server.
    Json expected = Json::parse(R"([[200,"application/json; charset=utf-8","*",null,null,"[]"],"failed",
        [201,"application/json; charset=utf-8","*","1",null,""],[200,"text/plain",null,null,null,"from server"]])");
    // Interception may take hold only after network_mock has returned, so the probe is repeated
    // for up to 20 seconds.
    ASSERT_TRUE(testing::eventually([&] { return eval(tab, probe) == expected; }, std::chrono::seconds(20))) << eval(tab, probe).dump();

    // A status the browser would refuse is refused when stored; the old rules stay in force.
    for (const auto& bad : {Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"status", 700}},
                            Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"headers", {{"X-A", "1\r\nSet-Cookie: x=1"}}}}}) {
        // The good first rule shows that one bad rule refuses the whole list. The message counts
        // rules from 1, hence 2.
        auto refused = network_mock(tab, {rules[0], bad}, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("[error] 第 2 条 mock 规则无效: ")) << refused.error();
    }
    // Had rules[0] been stored alone, /api/blocked would now answer from server instead of
    // failing.
    EXPECT_EQ(eval(tab, probe), expected);

    auto off = network_mock(tab, rules, false);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["enabled"], false);
    EXPECT_EQ(eval(tab, "fetch('/api/users').then(function(r){return r.text()})"), "from server");
    // Switching off stops the mocked answers but leaves the interceptor running.
    EXPECT_TRUE(find_cdp_state(tab)->mock_running);

    // Rules changed on a running interceptor hold for the page's next request, the URL's query
    // and a pattern with "?" included.
    ASSERT_TRUE(network_mock(tab, rules, true));
    EXPECT_EQ(eval(tab, probe), expected);
    // The new list replaces the old one, so /api/users reaches the server again. The query counts
    // in the match: id=7 gets seven and id=8 does not.
    ASSERT_TRUE(network_mock(tab, {{{"urlPattern", "/api/q?id=7"}, {"action", "fulfill"}, {"body", "seven"}}}, true));
    const std::string texts = "Promise.all(['/api/q?id=7','/api/q?id=8','/api/users'].map(function(u){return fetch(u).then(function(r){return r.text()})}))";
    EXPECT_EQ(eval(tab, texts), Json::parse(R"(["seven","from server","from server"])"));
}

}  // namespace
}  // namespace tarnlex::browser
