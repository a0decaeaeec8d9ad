/*
 * Reads and changes a page's dialog policy, web storage and cookies by label. Each operation on a
 * page first lets check_preview_label refuse the label, then runs a script or a Network request
 * through page.h and wraps the result in a JSON object. The dialog policy is also kept in the
 * tab's state, so it outlasts the current document; storage and cookies are held by the browser
 * alone.
 */
#include "browser/page_state.h"

#include "browser/cdp_channel.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/tab_state.h"
#include "browser/views.h"
#include "core/json_utils.h"

namespace tarnlex::browser {
namespace {

// Only the exact text "session" selects session storage; a missing kind, "local" or "Session" all
// mean local storage.
bool session_area(const std::optional<std::string>& kind) { return kind == "session"; }

}  // namespace

Fallible<nlohmann::json> handle_dialog(const std::string& label, bool accept, const std::optional<std::string>& prompt_text) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Stored before the refresh, which is given only the label and not the new policy.
    with_cdp_state(label, [&](TabCdpState& s) {
        s.dialog_accept = accept;
        s.dialog_prompt_text = prompt_text;
    });
    // Later documents start from the stored policy, this one from the global set now.
    refresh_dialog_policy(label);
    (void)cdp_eval_json(label, std::string("(function(){window.__tarnlexDialog={accept:") + (accept ? "true" : "false") +
                                   ",prompt:" + (prompt_text ? js_string_literal(*prompt_text) : std::string("null")) +
                                   "};return true;})()");
    return nlohmann::json{{"ok", true}, {"label", label}, {"accept", accept}};
}

Fallible<nlohmann::json> storage_get(const std::string& label, const std::optional<std::string>& kind) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    std::string area = session_area(kind) ? "sessionStorage" : "localStorage";
    // Copies the entries into a plain object by index; an empty area gives an empty object.
    auto items = TRY(cdp_eval_json(label, "(function(){var s=window." + area +
                                              ",o={};for(var i=0;i<s.length;i++){var k=s.key(i);o[k]=s.getItem(k);}return o;})()"));
    return nlohmann::json{{"label", label}, {"kind", session_area(kind) ? "session" : "local"}, {"items", items}};
}

Fallible<nlohmann::json> storage_set(const std::string& label, const nlohmann::json& items, const std::optional<std::string>& kind,
                                     bool clear) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Items may be an object or JSON text holding one; both end up in this copy.
    nlohmann::json object = items;
    if (items.is_string()) {
        try {
            object = core::parse_json_or_throw(items.get<std::string>());
        } catch (const std::exception& e) {
            return std::unexpected(std::string("[error] items 是字符串但不是合法 JSON 对象: ") + e.what());
        }
    }
    // Also catches text that parsed to something else, such as "[1]". It runs before the page is
    // touched, so bad input cannot clear the storage.
    if (!object.is_object()) return std::unexpected(std::string("[error] items 必须是 { 键: 字符串值 } 对象"));
    std::string area = session_area(kind) ? "sessionStorage" : "localStorage";
    // The object is dumped to JSON, quoted as a JavaScript string and parsed again in the page.
    // With {"a":1} the page stores "1" under a and the count is 1. Clearing comes first, or it
    // would erase the new entries.
    auto count = TRY(cdp_eval_json(label, "(function(){var s=window." + area + ";" + (clear ? "s.clear();" : "") + "var o=JSON.parse(" +
                                              js_string_literal(compact(object)) +
                                              "),n=0;for(var k in o){if(Object.prototype.hasOwnProperty.call(o,k)){s.setItem(k,String(o[k]));n++;}}"
                                              "return n;})()"));
    return nlohmann::json{{"ok", true}, {"label", label}, {"kind", session_area(kind) ? "session" : "local"}, {"count", count}};
}

Fallible<nlohmann::json> get_cookies(const std::string& label, const std::optional<std::vector<std::string>>& urls) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    nlohmann::json params = nlohmann::json::object();
    // An empty list is treated like none: urls is left out, and the browser then uses the page's
    // own URLs.
    if (urls && !urls->empty()) params["urls"] = *urls;
    auto reply = TRY(cdp_call(label, "Network.getCookies", params));
    auto* cookies = json_at(reply, "/cookies");
    return nlohmann::json{{"label", label}, {"cookies", cookies ? *cookies : nlohmann::json::array()}};
}

Fallible<nlohmann::json> set_cookies(const std::string& label, const std::vector<nlohmann::json>& cookies) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    if (cookies.empty()) return std::unexpected(std::string("[error] cookies 不能为空"));
    TRY(cdp_call(label, "Network.setCookies", {{"cookies", cookies}}));
    // The count is the number of cookies sent in the single request.
    return nlohmann::json{{"ok", true}, {"label", label}, {"count", cookies.size()}};
}

std::vector<std::string> cookie_header(const nlohmann::json& cookies) {
    std::vector<std::string> pairs;
    if (!cookies.is_array()) return pairs;
    for (const auto& c : cookies) {
        auto* name = json_at(c, "/name");
        auto* value = json_at(c, "/value");
        // Entries without a text name and value are skipped, so the result may be shorter than the
        // list. Name a and value 1 give "a=1", with no encoding applied.
        if (name && value && name->is_string() && value->is_string()) pairs.push_back(name->get<std::string>() + "=" + value->get<std::string>());
    }
    return pairs;
}

}  // namespace tarnlex::browser
