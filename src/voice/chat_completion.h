#pragma once
// One OpenAI-style chat-completion request on the shared HTTP client, as polish and the prompt
// suggestions send it: POST <base>/v1/chat/completions, an untrimmed bearer key, no retry. Each
// caller gives its temperature and the label of a failed status; the answer's content comes back
// unchanged, for the caller to clean.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::voice {

struct ChatMessage {
    std::string role;
    std::string content;
};

struct ChatEndpoint {
    std::string base_url;
    std::string api_key;
    std::string model;
};

struct ChatCall {
    double temperature = 0.3;
    // "润色失败" or "生成建议失败": the head of a failed status's text.
    std::string_view failure_label;
    std::chrono::milliseconds timeout{30'000};
};

// The service's own message of an error body ({"error": {"message": …}}), else the whole body.
std::string service_error_message(const std::string& body);

// The base without any trailing "/", then "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The first choice's message content as sent, or a custom error with the service's texts.
Result<std::string> chat_completion(const ChatEndpoint& endpoint, const std::vector<ChatMessage>& messages, const ChatCall& call);

}  // namespace tarnlex::voice
