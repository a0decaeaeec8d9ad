#include "proxies/anthropic_wire.h"

#include <algorithm>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"

namespace tarnlex::proxies {

nlohmann::json anthropic_error_body(std::string_view message) {
    return {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", std::string(message)}}}};
}

http::ServerReply anthropic_error_response(int status, std::string_view message, std::string_view tag,
                                           std::string_view log_target) {
    core::log::warn(log_target, "{} {}", tag, message);
    return http::ServerReply::json(status, anthropic_error_body(message));
}

std::string sse_event(std::string_view name, const nlohmann::json& data) {
    std::string text;
    try {
        text = core::dump_json(data);
    } catch (const nlohmann::json::exception&) {
        text = "{}";
    }
    std::string out;
    out.reserve(name.size() + text.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(text).append("\n\n");
    return out;
}

std::string system_text(const nlohmann::json& request, SystemJoin join) {
    if (!request.is_object()) return {};
    const auto it = request.find("system");
    if (it == request.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& block : *it) {
        if (!block.is_object()) continue;
        const auto text = block.find("text");
        if (text == block.end() || !text->is_string()) continue;
        const bool separate = join == SystemJoin::Always ? !first : !out.empty();
        if (separate) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::int64_t estimate_input_tokens(std::string_view body, SystemJoin join) {
    nlohmann::json request = core::parse_json(body);
    if (request.is_discarded() || !request.is_object()) request = nlohmann::json::object();
    std::int64_t total = static_cast<std::int64_t>(system_text(request, join).size());
    if (const auto messages = request.find("messages"); messages != request.end() && messages->is_array()) {
        for (const auto& message : *messages) {
            if (!message.is_object()) continue;
            const auto content = message.find("content");
            if (content == message.end()) continue;
            total += static_cast<std::int64_t>(content->is_string() ? content->get_ref<const std::string&>().size()
                                                                    : core::dump_json(*content, -1, core::JsonText::utf8_replaced).size());
        }
    }
    if (const auto tools = request.find("tools"); tools != request.end())
        total += static_cast<std::int64_t>(core::dump_json(*tools, -1, core::JsonText::utf8_replaced).size());
    return std::max<std::int64_t>(1, total / 4);
}

http::ServerReply count_tokens_response(std::string_view body, SystemJoin join) {
    return http::ServerReply::json(200, nlohmann::json{{"input_tokens", estimate_input_tokens(body, join)}});
}

namespace {

// Compares every byte whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

bool caller_holds_key(const http::ServerRequest& request, std::string_view key) {
    bool held = false;
    if (const std::string* given = request.header("x-api-key")) held |= same_secret(*given, key);
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() > 7 && core::ascii_lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        held |= same_secret(core::trim(std::string_view(*auth).substr(7)), key);
    return held;
}


}  // namespace tarnlex::proxies
