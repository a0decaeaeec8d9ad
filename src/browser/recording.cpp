/*
 * Exports a tab's recorded actions as a Playwright test and plays them back into the page. Actions
 * are loose JSON records, so members are read through a helper that tolerates missing ones, and
 * records aimed at the application's own elements are dropped before export or replay. Replay
 * takes the caller's actions or the recorded ones, runs them in order and carries on after a
 * failure, collecting errors and recoveries by step. A failed click falls back to the record's
 * link or text, and replayed addresses pass a scheme check before they are opened.
 */
#include "browser/recording.h"

#include <fmt/format.h>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/pointer.h"
#include "browser/readout.h"
#include "browser/tab_state.h"
#include "core/record_type_of.h"
#include "core/say.h"

namespace tarnlex::browser {
namespace {

constexpr auto kNavigationWait = std::chrono::milliseconds(900);

// A record that is no object, a missing member and one that is not a string all read as empty
// text.
std::string member_text(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<nlohmann::json> without_internal(std::vector<nlohmann::json> records) {
    std::erase_if(records, [](const nlohmann::json& r) { return is_internal_selector(r); });
    return records;
}

// Returns a copy, so clearing or extending the recording during a replay does not change the steps
// being run.
std::vector<nlohmann::json> recorded(const std::string& label) {
    std::vector<nlohmann::json> out;
    if (auto state = find_cdp_state(label)) out.assign(state->recording.begin(), state->recording.end());
    return out;
}

// The first element whose text, with runs of blanks collapsed, equals the wanted text wins.
// Otherwise the first one that contains it and is at most 12 characters longer is taken: for
// "Save" that allows up to 16 characters, so "Save file" fits and a whole paragraph does not. The
// script gives false when nothing matches or the text is blank.
std::string text_click_script(const std::string& text) {
    return "(function(){var t=" + js_string_literal(text) +
           ".trim();if(!t)return false;var n=function(s){return (s||'').replace(/\\s+/g,' ').trim();};"
           "var els=document.querySelectorAll('a,button,[role=\"button\"],[role=\"link\"],summary,li,span,div');var hit=null,near=null;"
           "for(var i=0;i<els.length;i++){var x=n(els[i].textContent);if(x===t){hit=els[i];break;}"
           "if(!near&&x.indexOf(t)>=0&&x.length<=t.length+12)near=els[i];}"
           "var el=hit||near;if(!el)return false;el.scrollIntoView({block:'center'});el.click();return true;})()";
}

// Setting value from a script fires no events, so input and change are dispatched by hand for
// pages that listen to them. They bubble so that handlers on a parent element hear them too.
std::string field_fill_script(const std::string& selector, const std::string& value) {
    return "(function(){var el=document.querySelector(" + js_string_literal(selector) + ");if(!el)return false;el.focus();el.value=" +
           js_string_literal(value) +
           ";el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new Event('change',{bubbles:true}));return true;})()";
}

// Addresses come from page records or the caller. One with a scheme like javascript: would run
// code instead of opening a page, so it is refused before navigate sees it.
Fallible<void> replay_navigate(const std::string& label, const std::string& url) {
    if (!replayable_url(url)) return std::unexpected("[error] 只重放 http/https/file 地址: " + url);
    return navigate(label, url);
}

}  // namespace

nlohmann::ordered_json to_json(const Recording& recording) { return core::record_json(recording); }
nlohmann::ordered_json to_json(const RecordingCleared& cleared) { return core::record_json(cleared); }
nlohmann::ordered_json to_json(const Replay& replay) { return core::record_json(replay); }
core::RecordType record_type(const Recording*) { return core::record_type_of<Recording>("BrowserRecording"); }
core::RecordType record_type(const RecordingCleared*) { return core::record_type_of<RecordingCleared>("BrowserRecordingCleared"); }
core::RecordType record_type(const Replay*) { return core::record_type_of<Replay>("BrowserReplay"); }

// Records without a text selector, such as navigations, are not internal and stay in the list.
bool is_internal_selector(const nlohmann::json& record) {
    if (!record.is_object()) return false;
    auto it = record.find("selector");
    return it != record.end() && it->is_string() && it->get<std::string>().starts_with("#__tarnlex");
}

// Reads the scheme the way a browser would and accepts http, https, file or none at all. "java"
// and "script:" split by a tab join up again and are refused. "page.html?t=1:2" stops at the
// question mark, before its colon, and passes as relative. "localhost:8080" is refused, since
// localhost reads as the scheme.
bool replayable_url(std::string_view url) {
    // Browsers drop tabs and line breaks anywhere and C0 controls and blanks at the ends.
    std::string clean;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
    // Only the front needs trimming, because the scheme is decided there.
    std::size_t start = 0;
    while (start < clean.size() && static_cast<unsigned char>(clean[start]) <= 0x20) ++start;
    std::string scheme;
    for (std::size_t i = start; i < clean.size(); ++i) {
        char c = clean[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool more = letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (c == ':' && !scheme.empty()) {
            for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return scheme == "http" || scheme == "https" || scheme == "file";
        }
        // A scheme starts with a letter; digits, plus, minus and dot may follow. Another character
        // before the colon means there is no scheme.
        if (scheme.empty() ? !letter : !more) return true;  // no scheme: relative to the page
        scheme.push_back(c);
    }
    return true;
}

std::string playwright_export(const std::vector<nlohmann::json>& records) {
    std::string out = "import { test, expect } from '@playwright/test';\n\ntest('recorded flow', async ({ page }) => {\n";
    std::string last_goto;
    for (const auto& r : records) {
        auto type = member_text(r, "type");
        if (type == "goto" || type == "navigate") {
            auto url = member_text(r, "url");
            // Compared with the last address written, not with the previous record: goto A, click,
            // goto A exports a single goto.
            if (url.empty() || url == last_goto) continue;
            last_goto = url;
            out += "  await page.goto(" + js_string_literal(url) + ");\n";
        } else if (type == "click") {
            // Without a selector there is nothing to write for the click, so the export leaves it
            // out; replay reports such a record as an error.
            if (!r.contains("selector") || !r["selector"].is_string()) continue;
            out += "  await page.click(" + js_string_literal(member_text(r, "selector")) + ");\n";
        } else if (type == "input") {
            out += "  await page.fill(" + js_string_literal(member_text(r, "selector")) + ", " + js_string_literal(member_text(r, "value")) +
                   ");\n";
        }
    }
    return out + "});";
}

Fallible<Recording> recording_get(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    TRY(check_monitor(label, "录制的操作序列"));
    auto actions = without_internal(recorded(label));
    // The script must be built here, before the loop below moves the records out of actions.
    Recording out{{}, label, playwright_export(actions)};
    for (auto& a : actions) out.actions.push_back({std::move(a)});
    return out;
}

// Succeeds for a label without state as well, since there is nothing to clear. The monitor is not
// checked because no list is returned.
Fallible<RecordingCleared> recording_clear(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    if (find_cdp_state(label)) with_cdp_state(label, [](TabCdpState& s) { s.recording.clear(); });
    return RecordingCleared{true, label};
}

// Runs on the calling thread and returns after the last step, pauses included. An error is
// returned only when nothing can be started; failures of single steps are listed in the result.
Fallible<Replay> recording_replay(const std::string& label, std::optional<std::vector<nlohmann::json>> actions,
                                          std::optional<std::uint64_t> delay_ms) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // A list passed by the caller replaces the recording even when it is empty, so an empty one
    // ends in the error below. Step numbers and total refer to the list after internal records are
    // removed.
    auto steps = without_internal(actions ? std::move(*actions) : recorded(label));
    // Said: the page's replay button meets it as well as agents.
    if (steps.empty()) return std::unexpected(core::say("browser.nothing_to_replay", "[error] 没有可重放的操作（未录制或未传 actions）"));
    const auto delay = std::chrono::milliseconds(delay_ms.value_or(300));
    // A new page needs at least 900 ms before the next step looks for its elements. The usual
    // pause comes on top: with the default 300 ms, 900 + 300 = 1200 ms pass after a navigation,
    // and a delay of 2000 ms gives 4000 ms.
    const auto navigation_wait = std::max(delay, std::chrono::duration_cast<std::chrono::milliseconds>(kNavigationWait));
    Replay out{.label = label, .total = steps.size()};
    std::string last_goto;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        const auto& action = steps[step];
        auto type = member_text(action, "type");
        auto selector = member_text(action, "selector");
        // Starts as success, so a goto that repeats the last address is skipped and still counts
        // as done.
        Fallible<void> outcome;
        if (type == "goto" || type == "navigate") {
            auto url = member_text(action, "url");
            if (url.empty()) {
                outcome = std::unexpected(std::string("goto 缺少 url"));
            } else if (url != last_goto) {
                last_goto = url;
                outcome = replay_navigate(label, url);
                std::this_thread::sleep_for(navigation_wait);
            }
        } else if (type == "click") {
            if (selector.empty()) {
                outcome = std::unexpected(std::string("缺少 selector"));
            } else if (auto clicked = click(label, selector); !clicked) {
                // The selector no longer works, so the record's other clues are used. A link
                // address takes precedence, and the text is tried only when there is none.
                auto href = member_text(action, "href");
                auto text = member_text(action, "text");
                if (!href.empty()) {
                    // If the address is refused or fails to open, its error replaces that of the
                    // click.
                    outcome = replay_navigate(label, href);
                    if (outcome) {
                        out.recovered.push_back({.href = href, .step = step, .via = ReplayRecovery::Via::Href});
                        std::this_thread::sleep_for(navigation_wait);
                    }
                } else if (!text.empty()) {
                    // The script can fail to run or can find no element; both cases report the
                    // original click error together with that of the fallback.
                    auto by_text = cdp_eval_json(label, text_click_script(text));
                    if (!by_text)
                        outcome = std::unexpected(clicked.error() + "; 文本兜底失败: " + by_text.error());
                    else if (*by_text != true)
                        outcome = std::unexpected(clicked.error() + "; 文本兜底失败: 按文本未找到可点击元素: " + text);
                    else
                        out.recovered.push_back({.step = step, .text = text, .via = ReplayRecovery::Via::Text});
                } else {
                    outcome = std::unexpected(clicked.error());
                }
            }
        } else if (type == "input") {
            if (selector.empty()) {
                outcome = std::unexpected(std::string("缺少 selector"));
            } else {
                // The script gives false when no element matches the selector, which is reported
                // as an error separate from a failed evaluation. A missing value fills in empty
                // text.
                auto filled = cdp_eval_json(label, field_fill_script(selector, member_text(action, "value")));
                if (!filled) outcome = std::unexpected(filled.error());
                else if (*filled != true) outcome = std::unexpected("元素未找到: " + selector);
            }
        } else {
            outcome = std::unexpected("未知操作类型: " + type);
        }
        // Each step ends up either in done or in errors, so the two add up to total. Recovered
        // clicks count as done.
        if (outcome) ++out.done;
        else out.errors.push_back({outcome.error(), selector, step, type});
        // There is no pause after the last step, and a delay of 0 removes the pauses between steps
        // but not the wait after a navigation.
        if (step + 1 < steps.size() && delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    out.ok = out.errors.empty();
    return out;
}

}  // namespace tarnlex::browser
