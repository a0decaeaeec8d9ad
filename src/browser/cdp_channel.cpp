/*
 * Finds the browser page that belongs to a view and exchanges single DevTools requests with it.
 * choose_target lists the pages, picks one by target id, URL or label, and returns a target that
 * callers can pass to cdp_read_reply. Listing and label probing use cdp_read_reply themselves, so
 * every request here has a deadline and a session of its own. A reply then goes through
 * evaluation_value or json_at, which accept any shape of JSON the page or browser sends.
 */
#include "browser/cdp_channel.h"

#include <algorithm>
#include <fmt/format.h>

#include "browser/labels.h"
#include "browser/limits.h"

namespace tarnlex::browser {
namespace {

std::string timeout_text(std::string_view method, std::chrono::milliseconds limit) {
    // The cast drops the fraction, so a limit of 2500 ms is reported as 2s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("[timeout] CDP {} 超时（{}s 未收到响应）：目标页面可能已休眠/关闭，或 WebView2 无响应。"
                       "先用 browser_list_windows 确认面板还在，必要时关掉该面板重开。",
                       method, secs);
}

}  // namespace

const nlohmann::json* json_at(const nlohmann::json& value, std::string_view path) {
    // Walks one member per round: "/result/value" first gives the key "result" and leaves
    // "/value", then gives "value" and leaves nothing. An empty path returns the value itself. The
    // result points into the given document and is valid only as long as that document is. Array
    // indexes are not supported.
    const nlohmann::json* at = &value;
    while (!path.empty()) {
        // Dropped without a look, so a path that is not empty must start with '/'.
        path.remove_prefix(1);  // the leading '/'
        auto end = path.find('/');
        auto key = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end);
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::optional<std::uint64_t> unsigned_value(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    // Tested first because the library also counts unsigned numbers as integers, and reading a
    // large one as signed would make it negative. The signed case below is for numbers built from
    // a plain int in code.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::string compact(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Fallible<std::vector<PageTarget>> list_page_targets(const std::shared_ptr<CdpPipe>& pipe) {
    if (!pipe || !pipe->alive()) return std::unexpected(std::string("连 CDP 失败: 浏览器未运行"));
    auto reply = cdp_read_reply(CdpTarget{pipe, {}}, "Target.getTargets", nlohmann::json::object(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(limits::kTargetListLimit));
    if (!reply) return std::unexpected(fmt::format("读 CDP target 列表失败: {}", reply.error()));
    auto* list = json_at(*reply, "/targetInfos");
    if (!list || !list->is_array()) return std::unexpected(std::string("CDP target 列表格式异常"));
    std::vector<PageTarget> pages;
    for (const auto& t : *list) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        auto id = t.find("targetId");
        // The end tests come before each use of an iterator; reading through a missing member
        // would be undefined. Workers, frames and other target types are dropped here.
        if (type == t.end() || !type->is_string() || *type != "page" || id == t.end() || !id->is_string()) continue;
        PageTarget p;
        p.target_id = id->get<std::string>();
        // A page without a URL stays in the list: it cannot match by address, but still can by its
        // own target id or its label.
        if (auto u = t.find("url"); u != t.end() && u->is_string()) {
            p.url = u->get<std::string>();
            p.has_url = true;
        }
        pages.push_back(std::move(p));
    }
    return pages;
}

Fallible<nlohmann::json> cdp_read_reply(const CdpTarget& target, std::string_view method, const nlohmann::json& params,
                                        std::chrono::milliseconds limit) {
    // Fixed once, before opening, so that opening the session and all reads share one limit. A
    // fresh limit for each read would let a stream of events keep the call waiting far longer.
    const auto deadline = Clock::now() + limit;
    auto conv = CdpConversation::open(target, deadline);
    if (!conv) {
        // When opening used up the time, the caller gets the timeout text rather than whatever
        // error the opening ended with.
        if (Clock::now() >= deadline) return std::unexpected(timeout_text(method, limit));
        return std::unexpected(conv.error());
    }
    auto id = TRY((*conv)->send(method, params));
    for (std::size_t read = 0;; ++read) {
        // Tested before reading, so exactly kRepliesScanned messages are looked at and a busy page
        // cannot hold the loop until the deadline.
        if (read == limits::kRepliesScanned)
            return std::unexpected(fmt::format("读了 {} 条 CDP 消息仍未匹配 {} 的响应", limits::kRepliesScanned, method));
        auto msg = (*conv)->next(deadline);
        if (!msg) {
            if (msg.error() == CdpInbox::End::Timeout) return std::unexpected(timeout_text(method, limit));
            return std::unexpected(std::string("CDP ws 已关闭，未拿到响应"));
        }
        auto got = msg->find("id");
        // Events carry no id and are passed over, as is a reply to a different request.
        if (got == msg->end() || !got->is_number_integer() || got->get<int>() != id) continue;
        if (auto err = msg->find("error"); err != msg->end())
            return std::unexpected(fmt::format("CDP 命令 {} 出错: {}", method, compact(*err)));
        auto result = msg->find("result");
        // A reply without a result is still a success and becomes null.
        return result == msg->end() ? nlohmann::json(nullptr) : std::move(*result);
    }
}

int match_target_by_label(std::string_view label, const std::shared_ptr<CdpPipe>& pipe, const std::vector<PageTarget>& candidates) {
    if (!is_embed_label(label)) return -1;
    // One budget for all candidates: a row of sleeping pages would otherwise cost a full request
    // limit each.
    const auto budget_end = Clock::now() + limits::kLabelProbeBudget;
    nlohmann::json params = {{"expression", "window.__tarnlexEmbedLabel"}, {"returnByValue", true}};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - Clock::now());
        if (left.count() <= 0) return -1;
        auto reply = cdp_read_reply(CdpTarget{pipe, candidates[i].target_id}, "Runtime.evaluate", params,
                                    std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(limits::kCdpRequestLimit)));
        // A page that fails or times out is skipped, since a later one may still answer. The time
        // it took is gone from the budget.
        if (!reply || !reply->is_object()) continue;
        auto* value = json_at(*reply, "/result/value");
        if (value && value->is_string() && value->get<std::string>() == label) return static_cast<int>(i);
    }
    return -1;
}

Fallible<CdpTarget> choose_target(std::string_view label, std::string_view view_url, const std::shared_ptr<CdpPipe>& pipe,
                                  const std::function<void(const std::string&)>& on_url, std::string_view own_target) {
    auto pages = TRY(list_page_targets(pipe));
    std::vector<PageTarget> same_url;
    for (const auto& p : pages)
        if (p.has_url && p.url == view_url) same_url.push_back(p);
    std::optional<PageTarget> chosen;
    // Two pages on one address (the browser's first blank page and a blanked view) are told
    // apart by the target the view was made as, not by the browser's order of its list.
    if (auto own = std::find_if(pages.begin(), pages.end(), [&](const PageTarget& p) { return !own_target.empty() && p.target_id == own_target; });
        own != pages.end()) {
        // Wins even when the page has moved on to an address other than view_url.
        chosen = *own;
    } else if (same_url.size() == 1) {
        chosen = same_url.front();
    } else if (same_url.size() > 1) {
        int i = match_target_by_label(label, pipe, same_url);
        // When no page answers with the label, the first is taken, as all of them at least show
        // the right address.
        chosen = same_url[i >= 0 ? static_cast<std::size_t>(i) : 0];
    } else {
        int i = match_target_by_label(label, pipe, pages);
        // Here no address matched, so without a label answer only a sole page is accepted. With
        // several, chosen stays empty and the call fails rather than picking one at random.
        if (i >= 0) chosen = pages[static_cast<std::size_t>(i)];
        else if (pages.size() == 1) chosen = pages.front();
    }
    if (!chosen) return std::unexpected(fmt::format("CDP 未找到匹配预览窗的 target（label={} url={}）", label, view_url));
    if (chosen->has_url && on_url) on_url(chosen->url);
    return CdpTarget{pipe, chosen->target_id};
}

Fallible<nlohmann::json> evaluation_value(const nlohmann::json& result) {
    if (result.is_object()) {
        // A script that throws still gets a normal reply, with the exception inside the result, so
        // cdp_read_reply does not report it as an error.
        if (auto ex = result.find("exceptionDetails"); ex != result.end())
            return std::unexpected(fmt::format("页面求值异常: {}", compact(*ex)));
        auto* value = json_at(result, "/result/value");
        // An expression that yields undefined has no value member and comes back as null.
        return value ? *value : nlohmann::json();
    }
    return nlohmann::json();
}

nlohmann::json evaluate_params(std::string_view expression) {
    // By value, the reply holds the data itself rather than a handle to an object in the page, and
    // evaluation_value can read it directly.
    return {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
}

}  // namespace tarnlex::browser
