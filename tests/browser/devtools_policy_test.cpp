// What a tab's developer tools may ask through their relay, and how a developer tools page's
// address is listed.
#include <gtest/gtest.h>

#include "browser/devtools_policy.h"
#include "browser/url.h"

namespace tarnlex::browser {
namespace {

using nlohmann::json;

TEST(DevtoolsPolicy, ThePagesDomainsPassAndWhatReachesPastTheTabDoesNot) {
    struct Case {
        const char* method;
        json params;
        bool relayed;
    };
    // A domain does not settle the answer by itself. Target.getTargetInfo passes without params
    // but not once it names a target, Network passes except for getAllCookies, and Browser is
    // refused except for getVersion. Browserish.anything shows that the domain is compared as a
    // whole name, not as a prefix, and that a domain the rules do not know is relayed.
    const std::vector<Case> cases = {
        {"DOM.getDocument", json::object(), true},
        {"Runtime.evaluate", {{"expression", "1"}}, true},
        {"Network.enable", json::object(), true},
        {"Network.getCookies", {{"urls", {"https://a.example/"}}}, true},
        {"Page.reload", json::object(), true},
        {"Overlay.highlightNode", json::object(), true},
        {"Target.setAutoAttach", {{"autoAttach", true}, {"flatten", true}}, true},
        {"Target.detachFromTarget", {{"sessionId", "S"}}, true},
        {"Target.getTargetInfo", json::object(), true},
        {"Browser.getVersion", json::object(), true},
        {"Target.getTargetInfo", {{"targetId", "OTHER"}}, false},
        {"Target.createTarget", {{"url", "about:blank"}}, false},
        {"Target.attachToTarget", {{"targetId", "OTHER"}}, false},
        {"Target.attachToBrowserTarget", json::object(), false},
        {"Target.getTargets", json::object(), false},
        {"Target.setDiscoverTargets", {{"discover", true}}, false},
        {"Target.autoAttachRelated", {{"targetId", "OTHER"}}, false},
        {"Target.sendMessageToTarget", {{"message", "{}"}}, false},
        {"Target.exposeDevToolsProtocol", json::object(), false},
        {"Target.closeTarget", {{"targetId", "OTHER"}}, false},
        {"Browser.close", json::object(), false},
        {"Browser.setDownloadBehavior", {{"behavior", "allow"}}, false},
        {"SystemInfo.getInfo", json::object(), false},
        {"Tethering.bind", {{"port", 9222}}, false},
        {"Storage.getCookies", json::object(), false},
        {"Network.getAllCookies", json::object(), false},
        {"Browserish.anything", json::object(), true},
    };
    // The params are printed with the method because Target.getTargetInfo stands in the table
    // twice with opposite answers.
    for (const auto& c : cases) EXPECT_EQ(devtools_request_relayed(c.method, c.params), c.relayed) << c.method << " " << c.params.dump();
}

TEST(DevtoolsPolicy, ADevtoolsPagesAddressIsListedWithoutItsQuery) {
    // The cut applies to devtools addresses only, at a query or a fragment alike, because the ws
    // part there carries the address of the relay, including the path that lets a client in. An
    // ordinary page keeps both its query and its fragment, as the example.com row shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"devtools://devtools/bundled/devtools_app.html?ws=127.0.0.1:1/devtools/page/abc", "devtools://devtools/bundled/devtools_app.html"},
        {"devtools://devtools/bundled/devtools_app.html#ws=x", "devtools://devtools/bundled/devtools_app.html"},
        {"https://example.com/?q=1#top", "https://example.com/?q=1#top"},
        {"about:blank", "about:blank"},
    };
    for (const auto& [url, listed] : cases) EXPECT_EQ(listed_url(url), listed) << url;
}

}  // namespace
}  // namespace tarnlex::browser
