/*
 * Stores what each tab's DevTools session reports, keyed by label and guarded by one mutex.
 * Writers go through with_cdp_state, which makes a missing entry and runs the change under the
 * lock, while readers get a copy from find_cdp_state. Events are first turned into small JSON
 * records without the lock and then appended to the console, network or recording buffer. Each
 * buffer holds a bounded number of entries and loses its oldest first.
 */
#include "browser/tab_state.h"

#include <map>
#include <mutex>

#include "browser/cdp_channel.h"
#include "browser/limits.h"
#include "core/json_utils.h"

namespace tarnlex::browser {
namespace {

std::mutex g_states_mu;
std::map<std::string, TabCdpState, std::less<>> g_states;

void append(std::deque<nlohmann::json>& buffer, nlohmann::json entry) {
    buffer.push_back(std::move(entry));
    while (buffer.size() > limits::kTabBufferEntries) buffer.pop_front();
}

// The path is a JSON pointer such as /request/url. A missing value and one that is not a string
// both give the fallback.
std::string text_at(const nlohmann::json& params, std::string_view path, std::string fallback = {}) {
    auto* v = json_at(params, path);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

// One console argument as the page showed it: its value as JSON, else its description.
std::string argument_text(const nlohmann::json& arg) {
    if (!arg.is_object()) return {};
    if (auto v = arg.find("value"); v != arg.end()) return compact(*v);
    if (auto d = arg.find("description"); d != arg.end() && d->is_string()) return d->get<std::string>();
    return {};
}

}  // namespace

// The mutex is not recursive, so fn must not call back into the functions of this store.
void with_cdp_state(const std::string& label, const std::function<void(TabCdpState&)>& fn) {
    std::lock_guard lock(g_states_mu);
    fn(g_states[label]);
}

std::optional<TabCdpState> find_cdp_state(const std::string& label) {
    std::lock_guard lock(g_states_mu);
    auto it = g_states.find(label);
    if (it == g_states.end()) return std::nullopt;
    // Copies the buffers, so the caller can read them unlocked; the mock rule set is shared by
    // pointer.
    return it->second;
}

void set_cdp_status(const std::string& label, CdpStatus status) {
    with_cdp_state(label, [&](TabCdpState& s) { s.cdp_status = std::move(status); });
}

void record_cdp_event(const std::string& label, const std::string& method, const nlohmann::json& params) {
    nlohmann::json entry;
    // Picks the target buffer as a member pointer, since the entry itself is looked up later under
    // the lock. Console is the default and the network branches change it.
    std::deque<nlohmann::json> TabCdpState::*buffer = &TabCdpState::console;
    if (method == "Runtime.consoleAPICalled") {
        std::string text;
        if (auto* args = json_at(params, "/args"); args && args->is_array()) {
            for (std::size_t i = 0; i < args->size(); ++i) text += (i ? " " : "") + argument_text((*args)[i]);
        }
        entry = {{"level", text_at(params, "/type", "log")}, {"text", text}};
    } else if (method == "__dialog_handled") {
        // A handled dialog is listed as a console line: type alert with message hi starts with
        // "[dialog:alert] hi".
        entry = {{"level", "info"},
                 {"text", "[dialog:" + text_at(params, "/type", "dialog") + "] " + text_at(params, "/message") + "（已自动应答）"}};
    } else if (method == "Runtime.exceptionThrown") {
        entry = {{"level", "error"}, {"text", text_at(params, "/exceptionDetails/text", "exception")}};
    } else if (method == "Network.requestWillBeSent") {
        buffer = &TabCdpState::network;
        entry = {{"phase", "request"}, {"method", text_at(params, "/request/method")}, {"url", text_at(params, "/request/url")}};
    } else if (method == "Network.responseReceived") {
        buffer = &TabCdpState::network;
        // A response whose status is missing or not an unsigned number is kept with status 0.
        entry = {{"phase", "response"},
                 {"url", text_at(params, "/response/url")},
                 {"status", unsigned_value(json_at(params, "/response/status")).value_or(0)}};
    } else if (method == "Network.loadingFailed") {
        buffer = &TabCdpState::network;
        entry = {{"phase", "failed"}, {"error", text_at(params, "/errorText")}};
    } else {
        // Leaves before the store is touched, so an event of another kind does not make an entry
        // for its label.
        return;
    }
    with_cdp_state(label, [&](TabCdpState& s) { append(s.*buffer, std::move(entry)); });
}

void record_action(const std::string& label, const std::string& payload) {
    // The page's text, kept and later copied into replies: bounded before and while parsing.
    if (payload.size() > limits::kBindingPayloadBytes) return;
    // Bad JSON comes back as a discarded value instead of an exception.
    auto value = core::parse_json(payload);
    if (value.is_discarded()) return;
    with_cdp_state(label, [&](TabCdpState& s) { append(s.recording, std::move(value)); });
}

}  // namespace tarnlex::browser
