// Who may call the shell's own operations: the catalogue, its resolution into grants and scopes,
// the access check by window, page and key, the opener's scopes and events from a page.
#include <gtest/gtest.h>
#include <set>

#include "ipc/events.h"
#include "shell/access_table.h"
#include "shell/context.h"
#include "shell/shell_operations.h"

using namespace tarnlex;
using nlohmann::json;

namespace {

// Builds the table on first use and keeps it until the program ends, so the tests can hold
// references and pointers into it. A failed build throws because a gtest ASSERT cannot be used in
// a function that returns a value; the static then stays unset and the next call tries again.
const shell::AccessTable& table() {
    static const shell::AccessTable t = [] {
        auto built = shell::build_access_table();
        if (!built) throw std::runtime_error(built.error());
        return std::move(*built);
    }();
    return t;
}

// Compared with a grant's patterns as a whole list, so both the contents and the order must match.
// A grant for only some of these windows is not taken for an application grant.
const std::vector<std::string> kAppWindows = {"desktop-pet", "floatterm-*", "main",          "pet-ultimate", "preview-*",
                                              "session-*",   "voice-history", "voice-overlay", "workspace-*"};

std::vector<std::string> patterns(const shell::AccessGrant& g) {
    std::vector<std::string> out;
    for (auto& w : g.windows) out.push_back(w.text());
    return out;
}

// A grant list written as shapes: "W", "W(n)", "X-local", "X-http", "X-https".
std::vector<std::string> shapes(std::string_view key) {
    std::vector<std::string> out;
    // at() throws for a key without grants, so a misspelt key fails the test instead of giving an
    // empty list. The result keeps the order of the grants, and callers compare that order too.
    for (auto& g : table().allowed.at(std::string(key))) {
        EXPECT_TRUE(g.webviews.empty());
        std::string s;
        if (patterns(g) == kAppWindows) {
            EXPECT_TRUE(g.context.local);
            s = g.scope_id ? "W(" + std::to_string(*g.scope_id) + ")" : "W";
        } else if (patterns(g) == std::vector<std::string>{"extbrowser-*"}) {
            s = g.context.local ? "X-local" : g.context.remote->text() == "http://*" ? "X-http" : "X-https";
        } else {
            // No expected row contains this word, so a grant with an unfamiliar window list shows
            // up as a mismatch there.
            s = "other";
        }
        out.push_back(s);
    }
    return out;
}

// Gathers the operations of the allow- permissions only, leaving out default sets and deny- rules.
// The result is sorted, and an operation named by two such permissions would appear twice.
std::vector<std::string> operations_of(std::string_view manifest) {
    std::vector<std::string> ops;
    for (auto& [id, rule] : table().manifests.at(std::string(manifest)).permissions)
        if (id.starts_with("allow-")) ops.insert(ops.end(), rule.allowed.begin(), rule.allowed.end());
    std::sort(ops.begin(), ops.end());
    return ops;
}

TEST(AccessCatalogue, ManifestsPermissionsAndDefaultSets) {
    const auto& t = table();
    ASSERT_EQ(t.manifests.size(), 9u);
    // Both counts go by the identifier's prefix, not by what a rule contains. The catalogue has 43
    // operations, and allow-default-urls also starts with allow- though it lists no operation,
    // which accounts for 44 against 43.
    std::size_t allow = 0, deny = 0;
    for (auto& [key, m] : t.manifests)
        for (auto& [id, rule] : m.permissions) {
            // A rule is stored under its own identifier, so a lookup by map key and the name the
            // rule carries must agree.
            EXPECT_EQ(id, rule.identifier);
            allow += id.starts_with("allow-"), deny += id.starts_with("deny-");
        }
    EXPECT_EQ(allow, 44u);
    EXPECT_EQ(deny, 43u);

    auto core = shell::expand_permission(t, "core", "default");
    ASSERT_TRUE(core);
    // The runs below add up to this: 2 + 14 + 4 + 1 = 21. The assertion also guards the fixed
    // indexes 0 and 20.
    ASSERT_EQ(core->size(), 21u);
    // The built-in sets in their stored order, each whole before the next.
    std::vector<std::pair<std::string, std::size_t>> runs;
    // Counts neighbouring entries of the same manifest. A new pair starts at 0 when the manifest
    // changes and is then raised to 1, so two core:event entries give {core:event, 2}. If a
    // manifest came back after another one, it would open a second run and the comparison would
    // fail.
    for (auto& e : *core) {
        if (runs.empty() || runs.back().first != e.manifest) runs.emplace_back(std::string(e.manifest), 0);
        ++runs.back().second;
    }
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::size_t>>{
                        {"core:event", 2}, {"core:window", 14}, {"core:app", 4}, {"core:resources", 1}}));
    EXPECT_EQ((*core)[0].rule->identifier, "allow-emit");
    EXPECT_EQ((*core)[20].rule->identifier, "allow-close");

    auto opener = shell::expand_permission(t, "opener", "default");
    ASSERT_TRUE(opener);
    std::vector<std::string> ids;
    for (auto& e : *opener) ids.push_back(e.rule->identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    // The last permission of the set grants no operation and only adds URL values. These four
    // values appear again as the opener's global scope in the resolution test.
    EXPECT_TRUE(opener->back().rule->allowed.empty());
    EXPECT_EQ(opener->back().rule->scope_allow->size(), 4u);
    // A known manifest with an empty default set expands successfully to nothing, unlike the
    // unknown permission and the unknown manifest below, which are errors.
    EXPECT_TRUE(shell::expand_permission(t, "core:webview", "default")->empty());
    const auto& deny_open_path = t.manifests.at("opener").permissions.at("deny-open-path");
    // Identifiers are written with hyphens and operations with underscores: deny-open-path holds
    // open_path. A deny rule fills only the denied list.
    EXPECT_EQ(deny_open_path.denied, std::vector<std::string>{"open_path"});
    EXPECT_TRUE(deny_open_path.allowed.empty());
    EXPECT_FALSE(shell::expand_permission(t, "opener", "allow-open-everything"));
    EXPECT_FALSE(shell::expand_permission(t, "no-such-plugin", "default"));
}

TEST(AccessResolution, KeysGrantsAndScopes) {
    const auto& t = table();
    // The built-in capabilities deny nothing, so refusals from this table come from the lack of a
    // matching grant. Deny grants are tested with a handmade table in
    // DenyGrantsRefuseBeforeAllows.
    EXPECT_TRUE(t.denied.empty());
    ASSERT_EQ(t.allowed.size(), 43u);
    std::size_t grants = 0, app_grants = 0, ext_grants = 0;
    std::set<std::string> doubled;
    for (auto& [key, list] : t.allowed) {
        grants += list.size();
        auto s = shapes(key);
        // The conditional picks the counter itself, which is then raised. Scoped shapes such as
        // W(2) start with W as well and count as application grants.
        for (auto& shape : s) (shape.starts_with("W") ? app_grants : ext_grants) += 1;
        // Only two unscoped grants count as doubled. The opener's {W, W(2)} is left out because
        // its second grant carries a scope.
        if (s == std::vector<std::string>{"W", "W"}) doubled.insert(key);
    }
    // The sums follow from the shapes: 43 keys with one application grant each, 4 more for the
    // doubled window queries and 2 more for the scoped second grants of open_url and
    // reveal_item_in_dir make 49. Four window operations with three browser grants each make 12,
    // and 49 + 12 = 61.
    EXPECT_EQ(grants, 61u);
    EXPECT_EQ(app_grants, 49u);
    EXPECT_EQ(ext_grants, 12u);

    // The window queries named again after the default set that holds them.
    EXPECT_EQ(doubled, (std::set<std::string>{"plugin:window|inner_size", "plugin:window|is_always_on_top",
                                              "plugin:window|outer_position", "plugin:window|scale_factor"}));

    struct Row {
        std::string key;
        std::vector<std::string> shapes;
    };
    // The rows are compared in grant order. The number in W(n) is the key into command_scopes,
    // whose values are checked after this loop: 1 belongs to open_path, 2 to open_url and 3 to
    // reveal_item_in_dir.
    for (const Row& r : std::vector<Row>{
             {"plugin:window|close", {"W", "X-local", "X-http", "X-https"}},
             {"plugin:window|minimize", {"W", "X-local", "X-http", "X-https"}},
             {"plugin:window|start_dragging", {"W", "X-local", "X-http", "X-https"}},
             {"plugin:window|toggle_maximize", {"W", "X-local", "X-http", "X-https"}},
             {"plugin:opener|open_path", {"W(1)"}},
             {"plugin:opener|open_url", {"W", "W(2)"}},
             {"plugin:opener|reveal_item_in_dir", {"W", "W(3)"}},
             {"plugin:app|version", {"W"}},
             {"plugin:window|scale_factor", {"W", "W"}},
             {"plugin:window|maximize", {"W"}},
         })
        EXPECT_EQ(shapes(r.key), r.shapes) << r.key;

    ASSERT_EQ(t.command_scopes.size(), 3u);
    // The inner braces hold a string key and a value, so the JSON library builds an object,
    // {"path": "**"}, and not an array.
    const std::vector<json> any_path = {json{{"path", "**"}}}, file_urls = {json{{"url", "file://**"}}};
    EXPECT_EQ(t.command_scopes.at(1).allow, any_path);
    EXPECT_EQ(t.command_scopes.at(2).allow, file_urls);
    EXPECT_EQ(t.command_scopes.at(3).allow, any_path);
    for (auto& [id, s] : t.command_scopes) EXPECT_TRUE(s.deny.empty()) << id;
    // Global scopes are stored by module name and apply to the module's operations together,
    // whereas a command scope belongs to the grants that carry its id.
    ASSERT_EQ(t.global_scopes.size(), 1u);
    const auto& opener = t.global_scopes.at("opener");
    EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_TRUE(opener.deny.empty());
}

// The keys by module, and no operation in the catalogue that no window is granted.
TEST(AccessResolution, KeysByModule) {
    // Splits a key such as plugin:window|close into the module window and the operation close. The
    // expected lists are alphabetical and compared in order, so walking the table has to yield the
    // keys in that order. The later loop goes the other way: the manifest core:window loses the
    // five characters of core: to form the key, while opener keeps its whole name.
    std::map<std::string, std::vector<std::string>> got;
    for (auto& [key, list] : table().allowed) got[std::string(shell::module_of_key(key))].push_back(key.substr(key.find('|') + 1));
    std::map<std::string, std::vector<std::string>> want = {
        {"app", {"bundle_type", "identifier", "name", "version"}},
        {"event", {"emit", "emit_to"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"updater", {"check"}},
        {"webview", {"create_webview_window"}},
        {"window", {"available_monitors", "close", "current_monitor", "destroy", "get_all_windows", "hide", "inner_size",
                    "internal_toggle_maximize", "is_always_on_top", "is_focused", "is_maximized", "is_minimized",
                    "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "primary_monitor",
                    "scale_factor", "set_always_on_top", "set_focus", "set_ignore_cursor_events", "set_position",
                    "set_size", "set_title", "show", "start_dragging", "toggle_maximize", "unminimize"}},
    };
    EXPECT_EQ(got, want);
    // Every operation of the catalogue is granted: it holds none that no window may call.
    for (auto& [manifest, m] : table().manifests)
        for (auto& op : operations_of(manifest))
            EXPECT_TRUE(table().allowed.contains("plugin:" + manifest.substr(manifest.starts_with("core:") ? 5 : 0) + "|" + op))
                << manifest << " " << op;
}

// The flag says whether the page belongs to the application, and the URL is what remote patterns
// are matched against. These two helpers keep flag and URL consistent in the cases below.
platform::CallOrigin local() { return {true, "tarnlex://localhost/index.html"}; }
platform::CallOrigin remote(std::string url) { return {false, std::move(url)}; }

TEST(AccessCheck, ByWindowPageAndKey) {
    struct Case {
        std::string key, window;
        platform::CallOrigin origin;
        std::vector<std::optional<std::uint64_t>> grants;   // scope ids of the matching grants; empty: refused
    };
    // A matching grant without a scope id is an element holding nullopt. This list of one
    // therefore means admitted without a scope, while an empty list means refused.
    const std::vector<std::optional<std::uint64_t>> one = {std::nullopt};
    // The cases pair each rule with a near miss. The star may match nothing, so floatterm- is
    // admitted, but main has no star and so main-2 is refused, as is Main because labels are
    // case-sensitive. Application grants are local, so main is refused from any of the remote
    // pages tried, even one on localhost. A browser window may close itself from an https page but
    // not from a file: page, since its remote patterns cover only http and https.
    const std::vector<Case> cases = {
        {"plugin:window|close", "extbrowser-7", remote("https://example.com/a?b#c"), one},
        {"plugin:window|set_title", "extbrowser-7", remote("https://example.com/"), {}},
        {"plugin:window|minimize", "extbrowser-7", local(), one},
        {"plugin:window|toggle_maximize", "extbrowser-2", remote("http://127.0.0.1:8080/page"), one},
        {"plugin:window|close", "extbrowser-7", remote("file:///etc/passwd"), {}},
        {"plugin:window|close", "extbrowser-urlhover", remote("https://a.example/"), one},
        {"plugin:window|maximize", "main", local(), one},
        {"plugin:window|maximize", "main", remote("https://example.com/"), {}},
        {"plugin:window|maximize", "main", remote("http://localhost:1420/"), {}},
        {"plugin:dialog|open", "main", local(), {}},
        {"plugin:app|version", "floatterm-", local(), one},
        {"plugin:app|version", "floatterm-3", local(), one},
        {"plugin:app|version", "Main", local(), {}},
        {"plugin:app|version", "main-2", local(), {}},
        {"plugin:app|version", "preview-ext-main", local(), one},
        {"plugin:window|close", "settings", local(), {}},
        {"plugin:global-shortcut|register", "main", local(), {}},
        {"plugin:window|unmaximize", "main", local(), {}},
        {"plugin:window|unmaximize", "extbrowser-1", local(), {}},
        {"plugin:os|hostname", "main", local(), {}},
        {"plugin:os|arch", "main", local(), {}},
        {"plugin:shell|spawn", "main", local(), {}},
        {"plugin:shell|execute", "main", local(), {}},
        {"plugin:shell|open", "main", local(), {}},
        {"plugin:webview|create_webview", "main", local(), {}},
        {"plugin:webview|create_webview_window", "main", local(), one},
        {"plugin:opener|open_url", "main", local(), {std::nullopt, 2}},
        {"plugin:opener|open_path", "main", local(), {1}},
        {"plugin:opener|open_path", "extbrowser-1", local(), {}},
        {"plugin:window|scale_factor", "main", local(), {std::nullopt, std::nullopt}},
        {"plugin:menu|popup", "main", local(), {}},
        {"plugin:no-such|thing", "main", local(), {}},
        {"get_all_settings", "main", local(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " from " + c.window + " at " + c.origin.url);
        // The same label is passed for both label arguments, because these cases do not tell a
        // window from the web view in it.
        auto d = table().check(c.key, c.window, c.window, c.origin);
        if (c.grants.empty()) {
            ASSERT_FALSE(d);
            // The message is the same for an unknown key, a window without a grant and a page that
            // does not match, so the caller cannot tell these cases apart.
            EXPECT_EQ(d.error(), "Command " + c.key + " not allowed by ACL");
            continue;
        }
        ASSERT_TRUE(d) << d.error();
        std::vector<std::optional<std::uint64_t>> ids;
        // All matching grants are returned, not just the first: scale_factor gives two entries
        // without a scope for main, and open_url gives one without and one with scope 2.
        for (auto* g : d->grants) ids.push_back(g->scope_id);
        EXPECT_EQ(ids, c.grants);
        // The command scopes follow the grants that name one, in order.
        std::vector<const shell::ScopeValues*> scopes;
        for (auto& id : ids)
            if (id) scopes.push_back(&table().command_scopes.at(*id));
        // Addresses are compared, not contents. Scopes 1 and 3 hold equal values, so comparing
        // contents could not show that the right one was chosen. It also means a decision points
        // into the table and must not outlive it.
        EXPECT_EQ(d->command_scopes, scopes);
        // The global scope goes with the module, so it is present even when a matching grant has
        // no command scope. Modules without one give a null pointer, which users of a decision
        // have to allow for.
        EXPECT_EQ(d->global_scope, c.key.starts_with("plugin:opener|") ? &table().global_scopes.at("opener") : nullptr);
    }
}

// The data lists only the operations a and b, yet the capability can name m:deny-b: the allow- and
// deny- permissions are derived from the operation list. Here b is both allowed through m:default
// and denied, and the denial wins, while a stays usable.
TEST(AccessCheck, DenyGrantsRefuseBeforeAllows) {
    // A capability that allows a window everything of a module but denies one operation.
    auto t = shell::build_access_table(R"({"m": {"operations": ["a", "b"], "default": ["allow-a", "allow-b"]}})",
                                       R"([{"identifier": "x", "windows": ["w?"], "local": true,
                                            "permissions": ["m:default", "m:deny-b"]}])");
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->check("plugin:m|a", "w1", "w1", local()));
    EXPECT_EQ(t->check("plugin:m|b", "w1", "w1", local()).error(), "Command plugin:m|b not allowed by ACL");
    // The question mark stands for exactly one character, so w? covers w1 but not w12.
    EXPECT_FALSE(t->check("plugin:m|a", "w12", "w12", local()));
    // Broken data is refused at build time, naming what is wrong.
    EXPECT_FALSE(shell::build_access_table("{", "[]"));
    // The window pattern has an unclosed bracket. Patterns are parsed while the table is built, so
    // the mistake appears at once and not at the first check.
    EXPECT_FALSE(shell::build_access_table(R"({"m": {"operations": [], "default": []}})",
                                           R"([{"identifier": "x", "windows": ["[a"], "local": true, "permissions": []}])"));
    // The manifest has no operations, so there is no allow-z permission to refer to. An unknown
    // name fails the build and is not skipped.
    EXPECT_FALSE(shell::build_access_table(R"({"m": {"operations": [], "default": []}})",
                                           R"([{"identifier": "x", "windows": ["w"], "local": true, "permissions": ["m:allow-z"]}])"));
}

TEST(AccessPatterns, LabelGlobs) {
    struct Case {
        std::string pattern, text;
        bool match;
    };
    const std::vector<Case> cases = {
        {"main", "main", true},          {"main", "Main", false},         {"main", "mainx", false},
        {"floatterm-*", "floatterm-", true}, {"floatterm-*", "floatterm-1/2", true}, {"floatterm-*", "xfloatterm-1", false},
        {"w?", "w1", true},              {"w?", "w", false},              {"w?", "w12", false},
        {"pane-[0-9]", "pane-7", true},  {"pane-[0-9]", "pane-x", false}, {"pane-[!0-9]", "pane-x", true},
        {"[]x]", "]", true},             {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false},
        {"**", "/any/path at/all", true}, {"/home/**", "/home/u/.ssh/id", true}, {"/home/**", "/etc/x", false},
        {"file://**", "file:///tmp/a b", true}, {"mailto:*", "mailto:a@b.example", true}, {"a\\*", "a*", true},
        {"a\\*", "ab", false},           {"", "", true},                  {"", "x", false},
    };
    for (const auto& c : cases) {
        auto g = shell::Glob::parse(c.pattern);
        ASSERT_TRUE(g) << c.pattern;
        EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    // An unclosed set and a range that runs backwards are parse errors, not patterns that never
    // match.
    for (auto bad : {"[abc", "[z-a]"}) EXPECT_FALSE(shell::Glob::parse(bad)) << bad;
}

TEST(AccessPatterns, UrlPatterns) {
    struct Case {
        std::string pattern, url;
        bool match;
    };
    const std::vector<Case> cases = {
        {"http://*", "http://127.0.0.1:43117/page?x=1#top", true},
        {"http://*", "http://example.com", true},
        {"http://*", "https://example.com/", false},
        {"https://*", "https://user:pw@example.com/a", true},
        {"https://*", "HTTPS://Example.COM/", true},
        {"http://*", "file:///etc/passwd", false},
        {"http://*", "tarnlex://localhost/", false},
        {"http://*", "about:blank", false},
        {"http://*", "", false},
        {"https://example.com", "https://example.com/any/path?q", true},
        {"https://example.com/", "https://example.com:443/x", true},
        {"https://example.com:8443/*", "https://example.com/x", false},
        {"https://*.example.com/app/*", "https://a.example.com/app/x", true},
        {"https://*.example.com/app/*", "https://a.example.com/other", false},
        {"https://*.example.com/app/*", "https://example.org/app/x", false},
        {"http://[::1]/*", "http://[::1]:80/x", true},
    };
    for (const auto& c : cases) {
        auto p = shell::UrlPattern::parse(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " ~ " << c.url;
    }
    // These lack either a scheme separator or a host. A bare star is therefore not a way to write
    // a pattern for all pages.
    for (auto bad : {"*", "http:", "no-scheme/x", "http://"}) EXPECT_FALSE(shell::UrlPattern::parse(bad)) << bad;
}

TEST(Opener, ScopesOfTheMainWindow) {
    auto url = table().check("plugin:opener|open_url", "main", "main", local());
    auto path = table().check("plugin:opener|open_path", "main", "main", local());
    auto reveal = table().check("plugin:opener|reveal_item_in_dir", "main", "main", local());
    // The cases below point into these three results, so all must have succeeded before they are
    // dereferenced.
    ASSERT_TRUE(url && path && reveal);
    // The key selects which field of a scope value is compared with the target, and it also
    // appears in the refusal text. An empty refusal means the opener may go ahead.
    struct Case {
        const shell::AccessDecision* decision;
        std::string key, target;
        std::optional<std::string> program;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {&*url, "url", "mailto:someone@example.com", {}, {}},
        {&*url, "url", "tel:+15550100", {}, {}},
        {&*url, "url", "http://example.com/a/b?c", {}, {}},
        {&*url, "url", "https://example.com/", {}, {}},
        {&*url, "url", "file:///home/u/notes.txt", {}, {}},
        {&*url, "url", "vscode://file/home/u/x.c:3", {}, "Not allowed to open url vscode://file/home/u/x.c:3"},
        {&*url, "url", "javascript:alert(1)", {}, "Not allowed to open url javascript:alert(1)"},
        {&*url, "url", "smb://host/share", {}, "Not allowed to open url smb://host/share"},
        {&*url, "url", "https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
        {&*path, "path", "/home/u/My Documents/a.txt", {}, {}},
        {&*path, "path", "relative/or/odd", {}, {}},
        {&*path, "path", "/home/u/a.sh", "sh", "Not allowed to open path /home/u/a.sh with sh"},
        {&*reveal, "path", "/home/u/a.txt", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::opener_refusal(*c.decision, c.key, c.target, c.program), c.refusal) << c.target;
}

TEST(Opener, ValuesThatNameAProgramOrDeny) {
    // The first list holds the allowed values and the second the denied ones. An app given as text
    // admits only that program, while true admits whichever program is named.
    shell::ScopeValues scope{{json{{"url", "https://*"}, {"app", "firefox"}}, json{{"url", "http://*"}, {"app", true}}},
                             {json{{"url", "https://blocked.example/*"}}}};
    // Built by hand with just a command scope, so the built-in URL values play no part. It keeps a
    // pointer to the local scope, which has to stay alive while the decision is used.
    shell::AccessDecision d;
    d.command_scopes = {&scope};
    EXPECT_EQ(shell::opener_refusal(d, "url", "https://a.example/", "firefox"), std::nullopt);
    EXPECT_EQ(shell::opener_refusal(d, "url", "https://a.example/", "chromium"), "Not allowed to open url https://a.example/ with chromium");
    EXPECT_EQ(shell::opener_refusal(d, "url", "http://a.example/", "anything"), std::nullopt);
    EXPECT_EQ(shell::opener_refusal(d, "url", "https://blocked.example/x", "firefox"),
              "Not allowed to open url https://blocked.example/x with firefox");
    // A value of another key never admits.
    EXPECT_EQ(shell::opener_refusal(d, "path", "https://a.example/", std::nullopt), "Not allowed to open path https://a.example/");
}

TEST(RemotePages, ApplicationCommandsOnlyFromTheApplicationsPages) {
    struct Case {
        std::string label;
        bool local;
        std::optional<std::string> refusal;
    };
    // The outcome depends on the label and the page together: an application page passes, and a
    // web page is stopped unless its label is one of the browser views. A missing label gets no
    // exemption and is refused like an ordinary window.
    for (const Case& c : std::vector<Case>{
             {"main", true, {}},
             {"main", false, "remote page blocked command: get_all_settings"},
             {"session-2", false, "remote page blocked command: get_all_settings"},
             {"", false, "remote page blocked command: get_all_settings"},
             // The browser views show web pages by design; the dispatcher's gate limits them.
             {"extbrowser-1", false, {}},
             {"embed-ext-3", false, {}},
         }) {
        platform::IpcCall call{c.label, c.label, {c.local, c.local ? "tarnlex://localhost/" : "http://127.0.0.1:9/"}, "get_all_settings"};
        EXPECT_EQ(shell::remote_page_refusal(call), c.refusal) << c.label;
    }
}

struct PluginCalls : ::testing::Test {
    static const shell::ApplicationContext& ctx() {
        // Created once and shared by the tests of this fixture. The assets are empty and the
        // folders are fixed short paths, since the calls made here do not depend on real files.
        static auto c = [] {
            shell::ScopeFolders f{"/d", "/c", "/h"};
            return std::move(*shell::build_application_context(shell::EmbeddedAssets({}), f));
        }();
        return *c;
    }
    // Sends a call through the same entry point for each test, so the access check, the reading of
    // arguments and the operation run together. By default the caller is the application's page in
    // main; passing false for local swaps in an https page with the same label.
    static Fallible<json> call(std::string command, std::string body, std::string label = "main", bool local = true) {
        platform::IpcCall c{label, label, {local, local ? "tarnlex://localhost/" : "https://example.com/"}, std::move(command), std::move(body)};
        return shell::perform_plugin_call(ctx(), c);
    }
};

TEST_F(PluginCalls, AnswersRefusalsAndBadBodies) {
    struct Case {
        std::string command, body, label;
        bool local;
        Fallible<json> want;
    };
    auto no = [](std::string text) { return Fallible<json>(std::unexpected(std::move(text))); };
    // The cases also fix the order of the checks. Access comes first, then the rule that a web
    // page acts only on its own window, then the arguments, then the window lookup. Thus close
    // with an empty body is refused by the own-window rule from a web page, but for its missing
    // label from a local page. No windows exist here, so a call that passes all this ends in
    // "window not found", and get_all_windows returns an empty array. An absent body is accepted
    // where no argument is needed.
    const std::vector<Case> cases = {
        {"plugin:app|version", "{}", "main", true, json("6.0.3")},
        {"plugin:app|name", "", "session-1", true, json("Tarnlex")},
        {"plugin:app|bundle_type", "{}", "main", true, json()},
        {"plugin:app|version", "{}", "main", false, no("Command plugin:app|version not allowed by ACL")},
        {"plugin:app|version", "{}", "extbrowser-1", true, no("Command plugin:app|version not allowed by ACL")},
        {"plugin:app|shell_framework_version", "{}", "main", true, no("Command plugin:app|shell_framework_version not allowed by ACL")},
        {"plugin:window|close", "{}", "extbrowser-1", true, no("命令 `close` 的参数 `label` 无效: expected a string")},
        {"plugin:window|close", "{}", "extbrowser-1", false, no("a web page may only act on its own window: close")},
        // A browser window's web page closes, minimises and drags its own window, never another.
        {"plugin:window|close", R"({"label": "main"})", "extbrowser-1", false, no("a web page may only act on its own window: close")},
        {"plugin:window|minimize", R"({"label": "extbrowser-2"})", "extbrowser-1", false, no("a web page may only act on its own window: minimize")},
        {"plugin:window|toggle_maximize", R"({"label": "extbrowser-1"})", "extbrowser-1", false, no("window not found")},
        {"plugin:window|start_dragging", R"({"label": "extbrowser-1"})", "extbrowser-1", true, no("window not found")},
        {"plugin:window|monitor_from_point", R"({"x": 1})", "main", true, no("命令 `monitor_from_point` 的参数 `y` 无效: expected a number")},
        {"plugin:window|get_all_windows", "{}", "main", true, json::array()},
        {"plugin:event|emit", "{}", "main", true, no("命令 `emit` 的参数 `event` 无效: 命令 emit 缺少必需的参数 event")},
        {"plugin:event|emit", R"({"event": "a b"})", "main", true,
         no("命令 `emit` 的参数 `event` 无效: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")},
        {"plugin:event|emit_to", R"({"event": "x", "target": 5})", "main", true,
         no("命令 `emit_to` 的参数 `target` 无效: expected a window label or {kind, label}")},
        {"plugin:opener|open_url", "[1]", "main", true, no("命令 `open_url` 的参数 `url` 无效: 命令 open_url 缺少必需的参数 url")},
        {"plugin:opener|open_url", R"({"url": 7})", "main", true, no("命令 `open_url` 的参数 `url` 无效: expected a string")},
        {"plugin:opener|open_url", R"({"url": "vscode://x"})", "main", true, no("Not allowed to open url vscode://x")},
        {"plugin:opener|open_path", R"({"path": "/tmp/x", "with": "sh"})", "main", true, no("Not allowed to open path /tmp/x with sh")},
        {"plugin:opener|open_path", R"({"path": "/tmp/x"})", "extbrowser-1", true, no("Command plugin:opener|open_path not allowed by ACL")},
        {"plugin:opener|reveal_item_in_dir", R"({"paths": [1]})", "main", true, no("命令 `reveal_item_in_dir` 的参数 `paths` 无效: expected strings")},
    };
    // The whole result is compared, including the exact error text, so changing the wording of a
    // refusal means changing the case too.
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.body, c.label, c.local), c.want) << c.command << " " << c.body;
}

// Every operation a window may call has an answer: its result or its own refusal of the
// arguments, never "not found". The operations answered on the reply (exit, restart, the update
// check) end the process or answer from a thread, so only their presence is checked here.
TEST_F(PluginCalls, EveryAdmittedOperationIsAnswered) {
    // With an empty table the loop would check nothing and the test would pass.
    ASSERT_FALSE(table().allowed.empty());
    for (auto& [key, grants] : table().allowed) {
        EXPECT_TRUE(shell::shell_answers(key)) << key;
        if (key == "plugin:process|exit" || key == "plugin:process|restart" || key == "plugin:updater|check") continue;
        // A window that does not exist and no further arguments: nothing is opened, sent or moved.
        auto answer = call(key, R"({"label": "no-such-window"})");
        // Cuts plugin:window|close down to close, the form used in the dispatcher's message. A
        // refusal such as "window not found" is a proper answer and passes; only "Command close
        // not found" would show that the operation has no handler.
        const std::string op = key.substr(key.find('|') + 1);
        if (!answer) {
            EXPECT_NE(answer.error(), "Command " + op + " not found") << key;
        }
    }
}

// What the shell never answers is out of the catalogue, so every window is refused it.
TEST_F(PluginCalls, OperationsOutsideTheCatalogueAreRefused) {
    // The list mixes modules that are absent altogether with unlisted operations of known modules,
    // such as center of window. Adding one of these to the catalogue means removing it here.
    for (std::string key : {"plugin:dialog|open", "plugin:store|get", "plugin:notification|notify", "plugin:os|arch",
                            "plugin:path|join", "plugin:menu|popup", "plugin:tray|new", "plugin:image|new", "plugin:log|log",
                            "plugin:shell|open", "plugin:shell|execute", "plugin:global-shortcut|register", "plugin:event|listen",
                            "plugin:app|register_listener", "plugin:webview|get_all_webviews", "plugin:webview|create_webview",
                            "plugin:window|center", "plugin:window|set_icon", "plugin:window|title", "plugin:updater|download",
                            "plugin:updater|install", "plugin:no-such|thing"}) {
        // Checks the dispatcher apart from the access table, because a refused call alone would
        // not reveal a handler left without a grant.
        EXPECT_FALSE(shell::shell_answers(key)) << key;
        for (std::string label : {"main", "desktop-pet", "extbrowser-1"})
            EXPECT_EQ(call(key, "{}", label), Fallible<json>(std::unexpected("Command " + key + " not allowed by ACL"))) << key << " " << label;
    }
    // An admitted operation from a window outside every capability.
    EXPECT_EQ(call("plugin:window|close", R"({"label": "settings"})", "settings"),
              Fallible<json>(std::unexpected(std::string("Command plugin:window|close not allowed by ACL"))));
}

TEST_F(PluginCalls, APagesEventReachesTheCoresSubscribers) {
    // Declared before the subscription, so it is destroyed after it and the callback's reference
    // stays valid. The sizes are checked without waiting, so events must have been delivered by
    // the time a call returns.
    std::vector<ipc::Event> seen;
    auto sub = ipc::subscribe([&](const ipc::Event& e) { seen.push_back(e); });
    EXPECT_EQ(call("plugin:event|emit", R"({"event": "chat:sent", "payload": {"text": "hi"}})"), json());
    EXPECT_EQ(call("plugin:event|emit_to", R"({"event": "phone/ping", "target": {"kind": "Any"}})"), json());
    // Refused pages send nothing.
    EXPECT_FALSE(call("plugin:event|emit", R"({"event": "chat:sent"})", "main", false));
    // Three calls were made and two events arrived, since the one from the web page was refused
    // before anything was sent. The assertion also guards the indexes below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "chat:sent");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(seen[0].payload, (json{{"text", "hi"}}));
    EXPECT_EQ(seen[1].name, "phone/ping");
    // The second event was sent without a payload, and subscribers receive that as JSON null.
    EXPECT_TRUE(seen[1].payload.is_null());
}

}  // namespace
