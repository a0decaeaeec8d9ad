/*
 * Builds the replies and reads the request fields that the Messages proxies have in common. Errors
 * pass from a status to a type, then to a body and an HTTP reply, with a warning logged on the
 * way. The token count is an estimate from byte lengths, without a tokenizer, and uses the same
 * system_text that the chat translation sends upstream. Nothing here keeps state.
 */
#include "proxies/anthropic_wire.h"

#include <algorithm>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"

namespace tarnlex::proxies {

std::string_view anthropic_error_type(int status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 402: return "billing_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503:
        case 529: return "overloaded_error";
        case 504: return "timeout_error";
        default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
    }
}

nlohmann::json anthropic_error_body(std::string_view message, std::string_view type) {
    return {{"type", "error"}, {"error", {{"type", std::string(type)}, {"message", std::string(message)}}}};
}

http::ServerReply anthropic_error_response(int status, std::string_view message, std::string_view tag,
                                           std::string_view log_target) {
    core::log::warn(log_target, "{} {}", tag, message);
    return http::ServerReply::json(status, anthropic_error_body(message, anthropic_error_type(status)));
}

// With 100 input tokens of which 30 were cached, this gives 70 and 30. The clamp keeps the input
// at 0 if an upstream reports more cached tokens than input.
nlohmann::json anthropic_usage(std::int64_t input, std::int64_t output, std::int64_t cached) {
    return {{"input_tokens", std::max<std::int64_t>(0, input - cached)}, {"output_tokens", output}, {"cache_read_input_tokens", cached}};
}

std::string sse_event(std::string_view name, const nlohmann::json& data) {
    std::string text;
    // A value that cannot be serialised must not break off a stream already under way, so the
    // event still goes out, correctly framed, with an empty object.
    try {
        text = core::dump_json(data);
    } catch (const nlohmann::json::exception&) {
        text = "{}";
    }
    std::string out;
    // The 16 are the fixed characters: 7 for "event: ", 7 for the line break and "data: ", 2 for
    // the closing blank line.
    out.reserve(name.size() + text.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(text).append("\n\n");
    return out;
}

bool thinking_enabled(const nlohmann::json& request) {
    if (!request.is_object()) return false;
    const auto it = request.find("thinking");
    if (it == request.end() || !it->is_object()) return false;
    const auto type = it->find("type");
    // An object without a string `type` counts as not enabled; any string but "disabled" counts as
    // enabled.
    return type != it->end() && type->is_string() && *type != "disabled";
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
        // The two modes differ only while the gathered text is still empty: for "" then "a",
        // Always gives "\na" and AfterText gives "a".
        const bool separate = join == SystemJoin::Always ? !first : !out.empty();
        if (separate) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::int64_t estimate_input_tokens(std::string_view body, SystemJoin join) {
    nlohmann::json request = core::parse_json(body);
    // From here on `request` is an object, so find is valid below; a body that does not parse ends
    // as the minimum of 1.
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
    // Integer division rounds down, so 11 bytes give 2, and 3 bytes would give 0 but for the
    // minimum.
    return std::max<std::int64_t>(1, total / 4);
}

http::ServerReply count_tokens_response(std::string_view body, SystemJoin join) {
    return http::ServerReply::json(200, nlohmann::json{{"input_tokens", estimate_input_tokens(body, join)}});
}

}  // namespace tarnlex::proxies
