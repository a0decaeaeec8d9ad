#pragma once
// Operations on one page by label: the label's DevTools target, a request, an evaluation, the
// fire-and-forget script, navigation, screenshots and the diagnostics probe. Each request finds
// its target anew and attaches a session of its own.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp_conversation.h"
#include "core/error.h"

namespace tarnlex::browser {

// The view's current URL: "嵌入面板不存在: " / "预览窗不存在: " and the label when there is none.
Fallible<std::string> find_embed_panel(const std::string& label);
// The label's page target in its route's browser.
Fallible<CdpTarget> cdp_connect(const std::string& label);
Fallible<nlohmann::json> cdp_call(const std::string& label, std::string_view method, const nlohmann::json& params);
// Requests that belong together (a touch's start and end, a key's down and up) in one session,
// in order; the first failure ends the row.
Fallible<void> cdp_call_each(const std::string& label, const std::vector<std::pair<std::string, nlohmann::json>>& requests);
Fallible<nlohmann::json> cdp_evaluate(const std::string& label, std::string_view expression);
inline Fallible<nlohmann::json> cdp_eval_json(const std::string& label, std::string_view script) { return cdp_evaluate(label, script); }

// Runs the script in the page without waiting for a value (page errors are not observed).
Fallible<void> eval_in_target(const std::string& label, const std::string& script);
Fallible<void> navigate(const std::string& label, const std::string& url);
// {"ok":true,"value":...} as JSON text.
Fallible<std::string> eval_result(const std::string& label, const std::string& expression);
// The labels of the tab views (the desktop shell adds its web-view windows).
std::vector<std::string> tab_view_labels();
// The page's report through the return channel: checked, then nothing happens.
Fallible<void> driver_report(const std::string& calling_label, const std::string& payload);

// Screenshots are files in this folder of the application cache.
void set_screenshot_root(std::filesystem::path cache_dir);
// The application cache folder given there (downloads use it too); empty when none was given.
std::filesystem::path cache_root();
Fallible<std::string> screenshot(const std::string& label, bool full_page);
Fallible<std::string> screenshot_element(const std::string& label, const std::string& selector);
Fallible<std::string> capture_to_file(const std::string& label, const nlohmann::json& params, const std::string& file_name,
                                      bool remove_old);

// The open embedded panels (labels "embed-…") in byte order, for the diagnostics self-check.
std::vector<std::string> embed_panel_labels();
// Evaluates "1+1" in a panel: its answer, or the failure's text; a panel that does not answer
// within `limit` fails with "[timeout] 自检求值超时（<limit>ms）" (the evaluation runs apart, so a
// frozen page costs the limit, not the request's own time limit).
Fallible<nlohmann::json> probe_panel(const std::string& label, std::chrono::milliseconds limit);
nlohmann::ordered_json capabilities();

}  // namespace tarnlex::browser
