#include "browser/cdp_channel.h"

#include <fmt/format.h>

#include "browser/cdp_socket.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "http/client.h"

namespace tarnlex::browser {
namespace {

std::string timeout_text(std::string_view method, std::chrono::milliseconds limit) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("[timeout] CDP {} 超时（{}s 未收到响应）：目标页面可能已休眠/关闭，或 WebView2 无响应。"
                       "先用 browser_list_windows 确认面板还在，必要时关掉该面板重开。",
                       method, secs);
}

}  // namespace

const nlohmann::json* json_at(const nlohmann::json& value, std::string_view path) {
    const nlohmann::json* at = &value;
    while (!path.empty()) {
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
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::string compact(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Fallible<std::vector<PageTarget>> list_page_targets(std::uint16_t port) {
    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/json/list", port);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits::kTargetListLimit);
    auto resp = http::send(req);
    if (!resp) {
        if (resp.error().kind == http::ErrorKind::Io) return std::unexpected(fmt::format("读 /json/list 失败: {}", resp.error().cause()));
        return std::unexpected(fmt::format("连 CDP 端口失败（端口未生效?）: {}", resp.error().cause()));
    }
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(resp->body);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("解析 /json/list 失败: {}", e.what()));
    }
    if (!list.is_array()) return std::unexpected(std::string("CDP target 列表格式异常"));
    std::vector<PageTarget> pages;
    for (const auto& t : list) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        if (type == t.end() || !type->is_string() || *type != "page") continue;
        PageTarget p;
        if (auto u = t.find("url"); u != t.end() && u->is_string()) {
            p.url = u->get<std::string>();
            p.has_url = true;
        }
        if (auto w = t.find("webSocketDebuggerUrl"); w != t.end() && w->is_string()) {
            p.ws_address = w->get<std::string>();
            p.has_ws_address = true;
        }
        pages.push_back(std::move(p));
    }
    return pages;
}

Fallible<nlohmann::json> cdp_read_reply(std::string_view address, std::string_view method, const nlohmann::json& params,
                                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto socket = CdpSocket::open(address, deadline);
    if (!socket) {
        if (socket.error().kind == SocketFailure::Timeout) return std::unexpected(timeout_text(method, limit));
        return std::unexpected(fmt::format("连 CDP ws 失败: {}", socket.error().message));
    }
    nlohmann::ordered_json request;
    request["id"] = 1;
    request["method"] = method;
    request["params"] = params.is_null() ? nlohmann::json::object() : params;
    if (auto sent = (*socket)->send_text(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline); !sent) {
        if (sent.error().kind == SocketFailure::Timeout) return std::unexpected(timeout_text(method, limit));
        return std::unexpected(fmt::format("发 CDP 命令失败: {}", sent.error().message));
    }
    for (std::size_t read = 0;; ++read) {
        if (read == limits::kRepliesScanned)
            return std::unexpected(fmt::format("读了 {} 条 CDP 消息仍未匹配 {} 的响应", limits::kRepliesScanned, method));
        auto frame = (*socket)->read(deadline);
        if (!frame) {
            switch (frame.error().kind) {
                case SocketFailure::Timeout: return std::unexpected(timeout_text(method, limit));
                case SocketFailure::Closed: return std::unexpected(std::string("CDP ws 已关闭，未拿到响应"));
                default: return std::unexpected(fmt::format("读 CDP 响应失败: {}", frame.error().message));
            }
        }
        if (frame->kind != FrameKind::Text) continue;
        nlohmann::json msg;
        try {
            msg = nlohmann::json::parse(frame->data);
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("解析 CDP 响应失败: {}", e.what()));
        }
        if (!msg.is_object()) continue;
        auto id = msg.find("id");
        if (id == msg.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) continue;
        if (auto err = msg.find("error"); err != msg.end())
            return std::unexpected(fmt::format("CDP 命令 {} 出错: {}", method, compact(*err)));
        auto result = msg.find("result");
        return result == msg.end() ? nlohmann::json(nullptr) : *result;
    }
}

int match_target_by_label(std::string_view label, const std::vector<PageTarget>& candidates) {
    if (!is_embed_label(label)) return -1;
    const auto budget_end = Clock::now() + limits::kLabelProbeBudget;
    nlohmann::json params = {{"expression", "window.__tarnlexEmbedLabel"}, {"returnByValue", true}};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].has_ws_address) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - Clock::now());
        if (left.count() <= 0) return -1;
        auto reply = cdp_read_reply(candidates[i].ws_address, "Runtime.evaluate", params,
                                    std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(limits::kCdpRequestLimit)));
        if (!reply || !reply->is_object()) continue;
        auto* value = json_at(*reply, "/result/value");
        if (value && value->is_string() && value->get<std::string>() == label) return static_cast<int>(i);
    }
    return -1;
}

Fallible<std::string> choose_target(std::string_view label, std::string_view view_url, std::uint16_t port,
                                    const std::function<void(const std::string&)>& on_url) {
    auto pages = list_page_targets(port);
    if (!pages) return std::unexpected(pages.error());
    std::vector<PageTarget> same_url;
    for (const auto& p : *pages)
        if (p.has_url && p.url == view_url) same_url.push_back(p);
    std::optional<PageTarget> chosen;
    if (same_url.size() == 1) {
        chosen = same_url.front();
    } else if (same_url.size() > 1) {
        int i = match_target_by_label(label, same_url);
        chosen = same_url[i >= 0 ? static_cast<std::size_t>(i) : 0];
    } else {
        int i = match_target_by_label(label, *pages);
        if (i >= 0) chosen = (*pages)[static_cast<std::size_t>(i)];
        else if (pages->size() == 1) chosen = pages->front();
    }
    if (!chosen) return std::unexpected(fmt::format("CDP 未找到匹配预览窗的 target（label={} url={}）", label, view_url));
    if (chosen->has_url && on_url) on_url(chosen->url);
    if (!chosen->has_ws_address) return std::unexpected(std::string("target 无 webSocketDebuggerUrl"));
    return chosen->ws_address;
}

Fallible<nlohmann::json> evaluation_value(const nlohmann::json& result) {
    if (result.is_object()) {
        if (auto ex = result.find("exceptionDetails"); ex != result.end())
            return std::unexpected(fmt::format("页面求值异常: {}", compact(*ex)));
        auto* value = json_at(result, "/result/value");
        return value ? *value : nlohmann::json();
    }
    return nlohmann::json();
}

nlohmann::json evaluate_params(std::string_view expression) {
    return {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
}

}  // namespace tarnlex::browser
