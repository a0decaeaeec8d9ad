#pragma once
// The request channel to DevTools: the page targets of a route's browser, the choice of a label's
// page target, and one request per session with its reply. Nothing here keeps a session open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_conversation.h"
#include "core/error.h"

namespace tarnlex::browser {

struct PageTarget {
    std::string url;
    std::string target_id;
    bool has_url = false;
};

// The page targets ("type" exactly "page") of a route's browser, in the browser's order.
Fallible<std::vector<PageTarget>> list_page_targets(const std::shared_ptr<CdpPipe>& pipe);

// Sends {method, params} in a session of its own and waits for its reply, skipping events (at
// most 80 messages read); the result member, or null. The whole exchange is bounded by limit.
Fallible<nlohmann::json> cdp_read_reply(const CdpTarget& target, std::string_view method, const nlohmann::json& params,
                                        std::chrono::milliseconds limit);

// The first candidate whose page says it is the tab with this label (window.__tarnlexEmbedLabel),
// all probes together within the label probe budget; -1 when none answers so.
int match_target_by_label(std::string_view label, const std::shared_ptr<CdpPipe>& pipe, const std::vector<PageTarget>& candidates);

// Chooses the page target of a view at view_url in the route's browser: the view's own target
// (own_target) when the browser still lists it; else one page at that URL; several: the one
// answering with the label (else the first); none: the label probe over all pages, or the only
// page. on_url is told the chosen target's URL.
Fallible<CdpTarget> choose_target(std::string_view label, std::string_view view_url, const std::shared_ptr<CdpPipe>& pipe,
                                  const std::function<void(const std::string&)>& on_url, std::string_view own_target = {});

// The value of an evaluation reply: a thrown exception or rejected promise is a failure.
Fallible<nlohmann::json> evaluation_value(const nlohmann::json& result);

// The member at a path such as "/result/value", or null when any step is missing or not an
// object; never throws, whatever shape a peer sent.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view path);

// A non-negative whole number however it was stored; none for anything else.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json* value);

// Compact JSON text; invalid UTF-8 from a page is replaced, never thrown on.
std::string compact(const nlohmann::json& value);

// The Runtime.evaluate parameters of a by-value evaluation that awaits promises.
nlohmann::json evaluate_params(std::string_view expression);

}  // namespace tarnlex::browser
