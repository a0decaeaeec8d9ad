/*
 * Turns two JSON texts, a permission catalogue and a list of capabilities, into grants keyed by
 * operation, and decides from them whether a window and page may make a call. The catalogue has to
 * be parsed first, because resolve looks up each capability's references in table.manifests
 * through expand_permission. What resolve writes into the allowed, denied and scope maps is all
 * that check reads later. Malformed JSON is thrown as an exception and becomes an error value in
 * build_access_table, while unknown permissions and bad patterns are returned as errors directly.
 */
#include "shell/access_table.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "shell/embedded_texts.h"

namespace tarnlex::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// "core:window" gives "window", the name used in operation keys; a manifest without the prefix is
// its own module name.
std::string_view module_of_manifest(std::string_view manifest) {
    return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

// "allow-" / "deny-" and the operation name with "_" as "-".
std::string permission_id(std::string_view prefix, const std::string& operation) {
    // "start_dragging" gives "allow-start-dragging". Only the id changes: the rule keeps the
    // operation's underscores, and the keys that check looks up are built from those.
    std::string id(prefix);
    for (char c : operation) id.push_back(c == '_' ? '-' : c);
    return id;
}

std::vector<std::string> strings_of(const ordered_json& value, std::string_view what) {
    // Thrown errors, including the one get raises for an element that is not a string, are caught
    // in build_access_table; `what` tells the reader which field was wrong.
    if (!value.is_array()) throw std::runtime_error(fmt::format("{} 不是数组", what));
    std::vector<std::string> out;
    for (auto& v : value) out.push_back(v.get<std::string>());
    return out;
}

std::vector<json> objects_of(const ordered_json& value) {
    std::vector<json> out;
    for (auto& v : value) {
        if (!v.is_object()) throw std::runtime_error("作用域值不是对象");
        // The catalogue is read as ordered_json but scope values are kept as plain json, a
        // different type, so each object is written out and parsed again.
        out.push_back(core::parse_json_or_throw(core::dump_json(v)));
    }
    return out;
}

// Every operation gets an "allow-" and a "deny-" permission; a manifest may add permissions that
// carry only scope values.
std::map<std::string, PermissionManifest, std::less<>> parse_catalogue(const ordered_json& doc) {
    std::map<std::string, PermissionManifest, std::less<>> out;
    for (auto& [key, m] : doc.items()) {
        PermissionManifest manifest;
        manifest.default_set = strings_of(m.at("default"), key + " default");
        for (auto& op : strings_of(m.at("operations"), key + " operations")) {
            auto allow = permission_id("allow-", op), deny = permission_id("deny-", op);
            manifest.permissions[allow] = PermissionRule{allow, {op}, {}, std::nullopt, std::nullopt};
            manifest.permissions[deny] = PermissionRule{deny, {}, {op}, std::nullopt, std::nullopt};
        }
        if (m.contains("permissions"))
            for (auto& [id, p] : m["permissions"].items()) {
                // These rules name no operation, which is how resolve recognises values meant for
                // the module's global scope. An id equal to a generated one replaces that rule
                // whole, operations included.
                PermissionRule rule{id, {}, {}, std::nullopt, std::nullopt};
                if (p.contains("allow")) rule.scope_allow = objects_of(p["allow"]);
                if (p.contains("deny")) rule.scope_deny = objects_of(p["deny"]);
                manifest.permissions[id] = std::move(rule);
            }
        out.emplace(key, std::move(manifest));
    }
    return out;
}

struct Reference {
    std::string manifest, identifier;
    // Extra scope values given at the reference itself; unset when the reference is a plain
    // string.
    std::optional<std::vector<json>> allow, deny;
};

struct Capability {
    std::string identifier;
    std::vector<Glob> windows, webviews;
    bool local = false;
    std::vector<UrlPattern> remote;
    std::vector<Reference> references;
};

// "<manifest>:<identifier>", the manifest key itself holding colons ("core:window:allow-close").
Reference parse_reference(const ordered_json& v) {
    Reference r;
    std::string text = v.is_string() ? v.get<std::string>() : v.at("identifier").get<std::string>();
    // The last colon is the divider, so "core:window:allow-close" splits into "core:window" and
    // "allow-close". A text with no colon, or with nothing before it, is refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw std::runtime_error("权限引用无效: " + text);
    r.manifest = text.substr(0, colon);
    r.identifier = text.substr(colon + 1);
    if (v.is_object()) {
        if (v.contains("allow")) r.allow = objects_of(v["allow"]);
        if (v.contains("deny")) r.deny = objects_of(v["deny"]);
    }
    return r;
}

Fallible<std::vector<Capability>> parse_capabilities(const ordered_json& doc) {
    std::vector<Capability> out;
    for (auto& c : doc) {
        Capability cap;
        cap.identifier = c.at("identifier").get<std::string>();
        for (auto& w : strings_of(c.at("windows"), "windows")) cap.windows.push_back(TRY(Glob::parse(w)));
        if (c.contains("webviews"))
            for (auto& w : strings_of(c["webviews"], "webviews")) cap.webviews.push_back(TRY(Glob::parse(w)));
        // A capability that is neither local nor has remote patterns yields no grants.
        cap.local = c.value("local", false);
        if (c.contains("remote"))
            for (auto& u : strings_of(c["remote"], "remote")) cap.remote.push_back(TRY(UrlPattern::parse(u)));
        for (auto& p : c.at("permissions")) cap.references.push_back(parse_reference(p));
        out.push_back(std::move(cap));
    }
    // Sorting makes the order of grants and the scope numbers independent of the order in the
    // file; capabilities with equal identifiers keep their file order.
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.identifier < b.identifier; });
    return out;
}

void append(std::vector<json>& to, const std::optional<std::vector<json>>& values) {
    if (values) to.insert(to.end(), values->begin(), values->end());
}

void add_grants(std::map<std::string, std::vector<AccessGrant>, std::less<>>& table, std::string_view module,
                const std::vector<std::string>& operations, const Capability& cap, std::optional<std::uint64_t> scope) {
    for (auto& op : operations) {
        // The entry is created even if no grant is added below; check refuses a key whose list
        // gives no match, so an empty list admits nothing.
        auto& list = table[fmt::format("plugin:{}|{}", module, op)];
        if (cap.local) list.push_back({GrantContext{true, std::nullopt}, cap.windows, cap.webviews, scope});
        // Each page context gets its own grant with the same windows, web views and scope: a local
        // capability with two remote patterns adds three per operation.
        for (auto& url : cap.remote) list.push_back({GrantContext{false, url}, cap.windows, cap.webviews, scope});
    }
}

Fallible<void> resolve(AccessTable& table, const std::vector<Capability>& capabilities) {
    std::uint64_t next_scope = 1;
    for (auto& cap : capabilities)
        for (auto& ref : cap.references) {
            // One reference may stand for many rules when it names a set, and the reference's own
            // scope values are then added to each of them.
            auto rules = TRY(expand_permission(table, ref.manifest, ref.identifier));
            for (auto [manifest, rule] : rules) {
                std::string_view module = module_of_manifest(manifest);
                // Presence counts, not content: an empty "allow" list still makes the rule scoped
                // and uses up a scope number.
                bool scoped = rule->scope_allow || rule->scope_deny || ref.allow || ref.deny;
                // With no operations there is nothing to grant, so the values go to the module's
                // global scope, which collects them across all capabilities.
                if (rule->allowed.empty() && rule->denied.empty()) {
                    auto& global = table.global_scopes[std::string(module)];
                    append(global.allow, rule->scope_allow), append(global.allow, ref.allow);
                    append(global.deny, rule->scope_deny), append(global.deny, ref.deny);
                    continue;
                }
                std::optional<std::uint64_t> scope;
                if (scoped) {
                    ScopeValues values;
                    append(values.allow, rule->scope_allow), append(values.allow, ref.allow);
                    append(values.deny, rule->scope_deny), append(values.deny, ref.deny);
                    // One number per scoped rule and reference, shared by all the grants that
                    // add_grants makes from it.
                    scope = next_scope++;
                    table.command_scopes.emplace(*scope, std::move(values));
                }
                add_grants(table.allowed, module, rule->allowed, cap, scope);
                add_grants(table.denied, module, rule->denied, cap, scope);
            }
        }
    return {};
}

bool grant_matches(const AccessGrant& g, std::string_view window, std::string_view webview,
                   const platform::CallOrigin& origin) {
    if (g.context.local != origin.local) return false;
    // A remote grant needs a pattern that accepts the page's URL; the windows are looked at only
    // after the page's origin has passed.
    if (!g.context.local && !(g.context.remote && g.context.remote->matches(origin.url))) return false;
    // One matching window label or one matching web view label is enough, and a grant with both
    // lists empty matches nothing.
    for (auto& w : g.windows)
        if (w.matches(window)) return true;
    for (auto& w : g.webviews)
        if (w.matches(webview)) return true;
    return false;
}

}  // namespace

std::string_view module_of_key(std::string_view key) {
    if (!key.starts_with("plugin:")) return {};
    // In "plugin:window|close" the bar is at 13, so 6 characters from position 7 give "window".
    auto bar = key.find('|');
    return bar == std::string_view::npos ? std::string_view{} : key.substr(7, bar - 7);
}

// The results point into table.manifests, so the table must outlive them with its manifests
// unchanged. A permission reached by two paths is listed twice.
Fallible<std::vector<ExpandedRule>> expand_permission(const AccessTable& table, std::string_view manifest,
                                                    std::string_view identifier) {
    auto m = table.manifests.find(manifest);
    if (m == table.manifests.end())
        return std::unexpected(AppError::invalid_input(fmt::format("未知的权限清单: {}", manifest)).display());
    std::vector<ExpandedRule> out;
    if (identifier == "default") {
        for (std::string_view member : m->second.default_set) {
            // A member naming another manifest's set ("core:path:default") is expanded in place.
            auto colon = member.rfind(':');
            // A bare member belongs to this manifest; "core:path:default" is looked up as
            // "default" in "core:path". Sets must not refer back to each other, as the recursion
            // ends only at single permissions.
            std::string_view in = colon == std::string_view::npos ? std::string_view(m->first) : member.substr(0, colon);
            auto rules = TRY(expand_permission(table, in, colon == std::string_view::npos ? member : member.substr(colon + 1)));
            out.insert(out.end(), rules.begin(), rules.end());
        }
        return out;
    }
    auto p = m->second.permissions.find(std::string(identifier));
    if (p == m->second.permissions.end())
        return std::unexpected(AppError::invalid_input(fmt::format("未知的权限: {}:{}", manifest, identifier)).display());
    // The view is taken from the map's key, not from the `manifest` argument, whose text may be
    // gone before the result is used.
    out.push_back({m->first, &p->second});
    return out;
}

std::expected<AccessDecision, std::string> AccessTable::check(std::string_view key, std::string_view window,
                                                              std::string_view webview,
                                                              const platform::CallOrigin& origin) const {
    auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", key)); };
    // Denials come first and one match is final, whatever the allowed list holds. A denied grant's
    // scope is not consulted.
    if (auto d = denied.find(key); d != denied.end())
        for (auto& g : d->second)
            if (grant_matches(g, window, webview, origin)) return refused();
    auto a = allowed.find(key);
    if (a == allowed.end()) return refused();
    AccessDecision decision;
    for (auto& g : a->second) {
        if (!grant_matches(g, window, webview, origin)) continue;
        // All matching grants are collected, not just the first, so that their scopes add up.
        // Grants without a scope add none, so command_scopes can be shorter than grants. The
        // pointers stay valid only while the table does.
        decision.grants.push_back(&g);
        if (g.scope_id)
            if (auto s = command_scopes.find(*g.scope_id); s != command_scopes.end()) decision.command_scopes.push_back(&s->second);
    }
    if (decision.grants.empty()) return refused();
    // global_scope stays null when the module has no global values.
    if (auto gs = global_scopes.find(module_of_key(key)); gs != global_scopes.end()) decision.global_scope = &gs->second;
    return decision;
}

Fallible<AccessTable> build_access_table(std::string_view catalogue_json, std::string_view capabilities_json) {
    AccessTable table;
    std::vector<Capability> capabilities;
    // The JSON helpers and the parsers throw on bad data; this turns that into the error value
    // callers expect.
    try {
        table.manifests = parse_catalogue(core::parse_ordered_json_or_throw(catalogue_json));
        capabilities = TRY(parse_capabilities(core::parse_ordered_json_or_throw(capabilities_json)));
    } catch (const std::exception& e) {
        return std::unexpected(AppError::json(fmt::format("访问表数据无效: {}", e.what())).display());
    }
    TRY(resolve(table, capabilities));
    return table;
}

Fallible<AccessTable> build_access_table() {
    return build_access_table(embedded::permissions_json, embedded::capabilities_json);
}

}  // namespace tarnlex::shell
