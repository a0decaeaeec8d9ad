/*
 * Answers what a page contains and what it has done. The summary comes from a script evaluated in
 * the live page, while the console and network lists are copied from the state kept under the
 * label, so those two also depend on its event monitor.
 */
#include "browser/readout.h"

#include <fmt/format.h>

#include "browser/embedded_texts.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/tab_state.h"

namespace tarnlex::browser {
namespace {

// The member pointer picks the deque to copy, and key names it in the answer. A label without
// state gives an empty array.
Fallible<nlohmann::json> buffer_copy(const std::string& label, std::string_view key, std::string_view list_name,
                                     std::deque<nlohmann::json> TabCdpState::*buffer) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    TRY(check_monitor(label, list_name));
    auto entries = nlohmann::json::array();
    if (auto state = find_cdp_state(label))
        for (auto& e : (*state).*buffer) entries.push_back(e);
    return nlohmann::json{{"label", label}, {std::string(key), std::move(entries)}};
}

}  // namespace

// Only a failed attachment is an error; a label with no state yet passes.
Fallible<void> check_monitor(const std::string& label, std::string_view list_name) {
    auto state = find_cdp_state(label);
    if (!state || state->cdp_status.kind != CdpStatus::Kind::Failed) return {};
    return std::unexpected(fmt::format("[unsupported] 无法读取{}：该面板的事件监控未能挂载（{}）。这里返回空列表会被误读成「页面没有任何{}」，"
                                       "故改为报错。可改用 browser_eval / browser_eval_result 直接向页面取信息。",
                                       list_name, state->cdp_status.message, list_name));
}

// Needs no monitor check, because nothing is read from the buffers.
Fallible<nlohmann::json> snapshot(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    return cdp_eval_json(label, embedded::snapshot_js);
}

Fallible<nlohmann::json> console_entries(const std::string& label) {
    return buffer_copy(label, "console", "控制台日志", &TabCdpState::console);
}

Fallible<nlohmann::json> network_entries(const std::string& label) {
    return buffer_copy(label, "network", "网络请求记录", &TabCdpState::network);
}

}  // namespace tarnlex::browser
