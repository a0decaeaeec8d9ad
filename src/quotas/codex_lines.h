#pragma once
// What one Codex rollout line says that usage counts, read alike from either JSON reader. Used by
// the statistics scan and the live usage of one session; included by their sources only.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quotas/json_fields.h"

namespace tarnlex::quotas {

struct CodexLine {
    std::string_view type;  // top-level "type", "" when absent or not text
    bool has_payload = false;
    std::optional<std::string_view> cwd;    // a session_meta's payload.cwd
    std::optional<std::string_view> model;  // a turn_context's payload.model
    // An event_msg of payload.type "token_count" whose info.last_token_usage is an object.
    bool token_count = false;
    std::uint64_t input = 0, cached = 0, output = 0;
    std::optional<std::uint64_t> context_window;  // info.model_context_window
    std::optional<std::string_view> timestamp;
};

template <class J>
CodexLine read_codex_line(const J& root) {
    namespace jf = json_fields;
    CodexLine line;
    line.type = jf::string_at(root, "type").value_or("");
    line.timestamp = jf::string_at(root, "timestamp");
    auto payload = jf::member(root, "payload");
    if (!payload) return line;
    line.has_payload = true;
    if (line.type == "session_meta") line.cwd = jf::string_at(*payload, "cwd");
    if (line.type == "turn_context") line.model = jf::string_at(*payload, "model");
    if (line.type != "event_msg" || jf::string_at(*payload, "type") != "token_count") return line;
    auto info = jf::member(*payload, "info");
    if (!info) return line;
    auto last = jf::member(*info, "last_token_usage");
    if (!last || !jf::is_object(*last)) return line;
    line.token_count = true;
    line.input = jf::u64_at(*last, "input_tokens");
    line.cached = jf::u64_at(*last, "cached_input_tokens");
    line.output = jf::u64_at(*last, "output_tokens");
    if (auto window = jf::member(*info, "model_context_window")) line.context_window = jf::as_u64(*window);
    return line;
}

}  // namespace tarnlex::quotas
