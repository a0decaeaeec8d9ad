/*
 * Reads data out of a page by evaluating embedded scripts in it and wraps each answer in a JSON
 * object that carries the label. The functions that reach the page check the label first, then
 * build an expression from a script and its arguments. assert_page passes the page's answer to
 * assertion_outcome, which judges it without touching the page.
 */
#include "browser/extract.h"

#include <fmt/format.h>

#include "browser/cdp_channel.h"
#include "browser/embedded_texts.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"

namespace tarnlex::browser {

std::string to_json_text(const std::vector<nlohmann::json>& values) { return compact(nlohmann::json(values)); }

Fallible<nlohmann::json> extract(const std::string& label, const std::vector<nlohmann::json>& fields,
                                 const std::optional<std::string>& container, std::optional<std::uint64_t> limit) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    if (fields.empty()) return std::unexpected(std::string("[error] fields 不能为空（每项 {name, selector, attr?}）"));
    // An absent container or limit is sent as an explicit null, so the script always finds all
    // three keys.
    nlohmann::json config = {{"container", container ? nlohmann::json(*container) : nlohmann::json()},
                             {"fields", fields},
                             {"limit", limit ? nlohmann::json(*limit) : nlohmann::json()}};
    // Encoded twice: the config becomes JSON text, and that text a JavaScript string literal, so
    // the script receives a string. The appended parentheses call the script, which must therefore
    // stay an expression that yields a function.
    auto data = TRY(cdp_eval_json(label, std::string(embedded::extract_js) + "(" + js_string_literal(compact(config)) + ")"));
    // An array counts its elements; any other value counts as one result.
    std::size_t count = data.is_array() ? data.size() : 1;
    return nlohmann::json{{"label", label}, {"count", count}, {"data", data}};
}

Fallible<nlohmann::json> extract_table(const std::string& label, const std::optional<std::string>& selector) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // An empty selector is treated like a missing one: both pass a bare null, not a quoted string.
    auto argument = selector && !selector->empty() ? js_string_literal(*selector) : std::string("null");
    auto table = TRY(cdp_eval_json(label, std::string(embedded::table_js) + "(" + argument + ")"));
    if (table.is_null()) return std::unexpected(std::string("[notfound] 未找到 <table>"));
    return nlohmann::json{{"label", label}, {"table", table}};
}

Fallible<nlohmann::json> list_frames(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto frames = TRY(cdp_eval_json(label, embedded::frames_js));
    std::size_t count = frames.is_array() ? frames.size() : 0;
    return nlohmann::json{{"label", label}, {"count", count}, {"frames", frames}};
}

// With 3 assertions asked and 2 passing results of 3, the outcome is ok false, passed 2, failed 1.
// A failed assertion is thus still a successful call; only a mismatch in number is an error.
Fallible<nlohmann::json> assertion_outcome(const std::string& label, std::size_t asked, const nlohmann::json& page_value) {
    // An answer that is not an array counts as zero results, so it is refused whenever something
    // was asked.
    std::size_t answered = page_value.is_array() ? page_value.size() : 0;
    if (answered != asked)
        return std::unexpected(fmt::format("[error] 断言结果数与断言数不符（{} 条断言，页面返回 {} 条结果）", asked, answered));
    std::size_t passed = 0;
    for (const auto& r : page_value)
        if (r.is_object() && r.contains("pass") && r["pass"] == true) ++passed;
    return nlohmann::json{{"ok", passed == answered}, {"label", label}, {"passed", passed}, {"failed", answered - passed},
                          {"results", page_value}};
}

Fallible<nlohmann::json> assert_page(const std::string& label, const std::vector<nlohmann::json>& assertions) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Refused here because assertion_outcome would report ok for zero assertions with zero
    // results.
    if (assertions.empty()) return std::unexpected(std::string("[error] assertions 不能为空"));
    auto results = TRY(cdp_eval_json(label, std::string(embedded::assert_js) + "(" + js_string_literal(to_json_text(assertions)) + ")"));
    return assertion_outcome(label, assertions.size(), results);
}

}  // namespace tarnlex::browser
