/*
 * Drives a page's keyboard and form elements through DevTools calls and small scripts. Each action
 * first checks the label, so a refused one sends nothing to the page, then builds its script with
 * caller text passed through js_string_literal. Typing and key presses go out as Input commands,
 * while selecting, scrolling and waiting are done by evaluated scripts whose boolean answer
 * decides between success and an error. A key press is parsed completely before its first event is
 * sent. No state is kept between calls.
 */
#include "browser/keyboard.h"

#include <array>
#include <fmt/format.h>
#include <thread>

#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/pointer.h"
#include "core/text.h"

namespace tarnlex::browser {
namespace {

// Names are stored in lower case because parse_key compares them with the lowered piece. An empty
// second name means there is no alias.
struct NamedKey {
    std::string_view names[2];
    std::string_view key, code;
    int virtual_key;
};
constexpr std::array<NamedKey, 14> kNamedKeys = {{
    {{"enter", "return"}, "Enter", "Enter", 13},
    {{"tab", ""}, "Tab", "Tab", 9},
    {{"escape", "esc"}, "Escape", "Escape", 27},
    {{"backspace", ""}, "Backspace", "Backspace", 8},
    {{"delete", "del"}, "Delete", "Delete", 46},
    {{"space", ""}, " ", "Space", 32},
    {{"arrowup", "up"}, "ArrowUp", "ArrowUp", 38},
    {{"arrowdown", "down"}, "ArrowDown", "ArrowDown", 40},
    {{"arrowleft", "left"}, "ArrowLeft", "ArrowLeft", 37},
    {{"arrowright", "right"}, "ArrowRight", "ArrowRight", 39},
    {{"home", ""}, "Home", "Home", 36},
    {{"end", ""}, "End", "End", 35},
    {{"pageup", ""}, "PageUp", "PageUp", 33},
    {{"pagedown", ""}, "PageDown", "PageDown", 34},
}};

// Returns the bit that KeyPress::modifiers uses, or 0 for a piece that is no modifier, which makes
// parse_key refuse the whole argument.
int modifier_bit(std::string_view piece) {
    auto name = core::ascii_lower(piece);
    if (name == "alt") return 1;
    if (name == "ctrl" || name == "control") return 2;
    if (name == "meta" || name == "cmd" || name == "win") return 4;
    if (name == "shift") return 8;
    return 0;
}

// An element without size still counts as visible if it has a client rectangle. A missing element
// gives false, and the double negation makes the answer a real boolean, which wait_for compares
// with true.
std::string visibility_script(const std::string& selector) {
    return "(function(){var e=document.querySelector(" + js_string_literal(selector) +
           ");return !!(e&&(e.offsetWidth||e.offsetHeight||e.getClientRects().length));})()";
}

}  // namespace

Fallible<KeyPress> parse_key(std::string_view argument) {
    auto refuse = [&] {
        return std::unexpected(fmt::format("[error] 无法识别的按键: {}（支持 Enter/Tab/Escape/Arrow*/Home/End/单字符 + Ctrl/Shift/Alt/Meta 组合）", argument));
    };
    std::vector<std::string_view> pieces;
    // Splits at each plus sign and keeps empty pieces: "Ctrl+Shift+Tab" gives three, and a lone
    // "+" gives two empty ones, the first of which is refused as a modifier.
    for (std::size_t start = 0;;) {
        auto plus = argument.find('+', start);
        pieces.push_back(argument.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    KeyPress press;
    // Everything before the last piece must be a modifier. Bits are joined with OR, so Ctrl+Shift
    // gives 2|8 = 10 and a repeated modifier changes nothing.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        int bit = modifier_bit(pieces[i]);
        if (!bit) return refuse();
        press.modifiers |= bit;
    }
    auto piece = pieces.back();
    auto name = core::ascii_lower(piece);
    bool found = false;
    for (const auto& k : kNamedKeys) {
        // The alias is compared only when there is one; otherwise the empty last piece of "Ctrl+"
        // would match Tab's empty alias.
        if (name == k.names[0] || (!k.names[1].empty() && name == k.names[1])) {
            press.key = k.key;
            press.code = k.code;
            press.virtual_key = k.virtual_key;
            found = true;
            break;
        }
    }
    // The size is in bytes, so a character outside ASCII is refused, as is punctuation.
    if (!found && piece.size() == 1) {
        char c = piece[0];
        if (c >= '0' && c <= '9') {
            press = {std::string(1, c), fmt::format("Digit{}", c), c, press.modifiers};
            found = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            // The virtual key code is that of the upper-case letter whatever case was given: "a"
            // keeps key "a" but gets code "KeyA" and 65. The modifiers gathered so far are carried
            // into the new value.
            char upper = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
            press = {std::string(1, c), fmt::format("Key{}", upper), upper, press.modifiers};
            found = true;
        }
    }
    if (!found) return refuse();
    // Masking out Shift (8) lets "Shift+a" send text, while "Ctrl+a" leaves 2 and sends none.
    // Named keys such as Enter have longer key strings and send none either; Space has the key " "
    // and does.
    press.sends_text = press.key.size() == 1 && (press.modifiers & ~8) == 0;
    return press;
}

nlohmann::json key_event_params(std::string_view type, const KeyPress& key, bool with_text) {
    nlohmann::json p = {{"type", type},
                        {"key", key.key},
                        {"code", key.code},
                        {"windowsVirtualKeyCode", key.virtual_key},
                        {"nativeVirtualKeyCode", key.virtual_key},
                        {"modifiers", key.modifiers}};
    if (with_text) p["text"] = key.key;
    return p;
}

Fallible<nlohmann::json> type_text(const std::string& label, const std::string& selector, const std::string& text) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Focus has to come first, since the inserted text goes to whatever element has it. An
    // existing value is emptied here, so the new text replaces it instead of being added; elements
    // without a value property keep their content.
    auto focused = TRY(cdp_eval_json(label, "(function(){var hl=" + highlight_function() + ";var el=document.querySelector(" +
                                                js_string_literal(selector) +
                                                ");if(!el)return false;el.focus();if('value' in el)el.value='';hl(el);return true;})()"));
    if (focused != true) return std::unexpected("未找到元素: " + selector);
    TRY(cdp_call(label, "Input.insertText", {{"text", text}}));
    return nlohmann::json{{"ok", true}, {"selector", selector}};
}

Fallible<nlohmann::json> press_key(const std::string& label, const std::string& key) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto press = TRY(parse_key(key));
    // Only the key-down event may carry text; the key-up event completes the press.
    TRY(cdp_call_each(label, {{"Input.dispatchKeyEvent", key_event_params("keyDown", press, press.sends_text)},
                              {"Input.dispatchKeyEvent", key_event_params("keyUp", press, false)}}));
    return nlohmann::json{{"ok", true}, {"key", key}};
}

Fallible<nlohmann::json> select_value(const std::string& label, const std::string& selector, const std::string& value) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto v = js_string_literal(value);
    // Setting value from a script fires no events, so input and change are dispatched for the
    // page's own handlers. Reading the value back finds a choice that did not hold: a select
    // element without such an option does not take it.
    auto chosen = TRY(cdp_eval_json(label, "(function(){var el=document.querySelector(" + js_string_literal(selector) +
                                               ");if(!el)return false;el.value=" + v +
                                               ";el.dispatchEvent(new Event('input',{bubbles:true}));"
                                               "el.dispatchEvent(new Event('change',{bubbles:true}));return el.value===" + v + ";})()"));
    if (chosen != true) return std::unexpected(fmt::format("[error] 选择失败（元素未找到 / 无此 value）: selector={} value={}", selector, value));
    return nlohmann::json{{"ok", true}, {"selector", selector}, {"value", value}};
}

Fallible<nlohmann::json> scroll(const std::string& label, const ScrollRequest& request) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    std::string script;
    // A selector wins over to_bottom, which wins over coordinates; a coordinate left out counts as
    // 0.
    if (request.selector)
        script = "(function(){var el=document.querySelector(" + js_string_literal(*request.selector) +
                 ");if(!el)return false;el.scrollIntoView({block:'center',inline:'center'});return true;})()";
    else if (request.to_bottom)
        script = "(function(){window.scrollTo(0,document.body.scrollHeight);return true;})()";
    else
        script = "(function(){window.scrollTo(" + js_number(request.x.value_or(0)) + "," + js_number(request.y.value_or(0)) +
                 ");return true;})()";
    auto done = TRY(cdp_eval_json(label, script));
    if (done == false) return std::unexpected("[notfound] 滚动目标未找到: selector=" + debug_optional(request.selector));
    return nlohmann::json{{"ok", true}};
}

std::chrono::milliseconds wait_limit(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return std::chrono::milliseconds(10'000);
    // 0 becomes 1000 and 600000 becomes 300000, so a caller can ask neither for a zero wait nor
    // for an endless one.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1'000, 300'000));
}

std::string debug_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (char c : *text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
                else out.push_back(c);
        }
    }
    return out + "\")";
}

Fallible<nlohmann::json> wait_for(const std::string& label, const WaitRequest& request) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    std::string condition;
    // Only the state "hidden" negates the test; any other state, or none, waits for visibility. An
    // element that does not exist therefore satisfies "hidden" at once.
    if (request.selector) condition = (request.state == "hidden" ? "!" : "") + visibility_script(*request.selector);
    else if (request.url_contains) condition = "(location.href.indexOf(" + js_string_literal(*request.url_contains) + ")>=0)";
    else condition = "(document.readyState==='complete')";
    const auto limit = wait_limit(request.timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto value = cdp_eval_json(label, condition);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // A failed evaluation counts as "not yet" and is tried again, for instance while the page
        // is navigating. The condition is tested before the limit, so an answer of true succeeds
        // even if it arrives late.
        if (value && *value == true) return nlohmann::json{{"ok", true}, {"waitedMs", static_cast<std::uint64_t>(waited.count())}};
        if (waited >= limit)
            return std::unexpected(fmt::format("[timeout] 等待条件超时（{}ms）：selector={} state={} url_contains={}", limit.count(),
                                               debug_optional(request.selector), debug_optional(request.state),
                                               debug_optional(request.url_contains)));
        // The page is asked again every 200 ms, never past the limit.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(200), limit - waited));
    }
}

}  // namespace tarnlex::browser
