/*
 * Sends one chat request and extracts the reply text, turning each way it can fail into an error
 * for the caller. chat_completion serialises the messages, posts them to the address from
 * chat_completions_url, and checks transport, status, JSON and shape in that order, as each step
 * relies on the one before. service_error_message also stands alone, for other clients whose
 * services answer in the same error format.
 */
#include "voice/chat_completion.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/text.h"
#include "http/client.h"

namespace tarnlex::voice {

constexpr auto fields_of(const ChatMessage*) {
    return std::tuple{core::field("role", &ChatMessage::role), core::field("content", &ChatMessage::content)};
}

namespace {

struct ChatBody {
    std::string model;
    std::vector<ChatMessage> messages;
    double temperature = 0;
    bool stream = false;
};
constexpr auto fields_of(const ChatBody*) {
    return std::tuple{core::field("model", &ChatBody::model), core::field("messages", &ChatBody::messages),
                      core::field("temperature", &ChatBody::temperature), core::field("stream", &ChatBody::stream)};
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
    // The base has to end before "/v1", which is appended regardless: "host/api//" becomes
    // "host/api/v1/chat/completions".
    return std::string(core::trim_trailing_slashes(base_url)) + "/v1/chat/completions";
}

std::string service_error_message(const std::string& body) {
    auto parsed = core::parse_json(body);
    if (parsed.is_object()) {
        auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    // Reached by anything without a string at error.message: {"error":"bad key"} comes back whole,
    // while {"error":{"message":"bad key"}} gives "bad key" above.
    return body;
}

Result<std::string> chat_completion(const ChatEndpoint& endpoint, const std::vector<ChatMessage>& messages, const ChatCall& call) {
    // The final false turns streaming off, because the answer is parsed below as one JSON
    // document.
    const auto body = core::record_json(ChatBody{endpoint.model, messages, call.temperature, false});

    http::Request request;
    request.method = "POST";
    request.url = chat_completions_url(endpoint.base_url);
    request.headers = {{"Authorization", "Bearer " + endpoint.api_key}, {"Content-Type", "application/json"}};
    request.body = core::dump_json(body);
    request.timeout = call.timeout;
    auto response = http::send(request);
    if (!response) return std::unexpected(AppError::custom(core::say("voice.request_failed", "请求失败: {reason}", {response.error().message})));

    const std::string& text = response->body;
    if (response->status < 200 || response->status > 299)
        return std::unexpected(AppError::custom(
            fmt::format("{} [{}]: {}", call.failure_label, http::status_text(response->status), service_error_message(text))));

    nlohmann::json parsed;
    try {
        // The throwing parser is used here because its exception supplies the reason put into the
        // error.
        parsed = core::parse_json_or_throw(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("voice.answer_not_json", "响应非 JSON: {reason} (raw: {answer})", {e.what(), text})));
    }
    // Points into parsed, which has to outlive it. It stays null if any level below is missing or
    // of the wrong type, so all those cases share one error.
    const nlohmann::json* content = nullptr;
    if (parsed.is_object()) {
        auto choices = parsed.find("choices");
        // Only the first choice is inspected; the state of later ones does not matter. The empty
        // test has to come before front().
        if (choices != parsed.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
            auto message = choices->front().find("message");
            if (message != choices->front().end() && message->is_object()) {
                auto c = message->find("content");
                // A null content is not a string and so counts as missing, whereas an empty string
                // is accepted and returned.
                if (c != message->end() && c->is_string()) content = &*c;
            }
        }
    }
    if (!content) return std::unexpected(AppError::custom(core::say("voice.answer_no_content", "响应缺少 content 字段: {answer}", {text})));
    return content->get<std::string>();
}

}  // namespace tarnlex::voice
