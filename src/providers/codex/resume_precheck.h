#pragma once
// Before a Codex session is resumed: is the model provider it was recorded with still usable,
// and which provider to fall back to. Never fails.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarnlex::providers::codex {

struct CodexResumePrecheck {
    std::optional<std::string> session_provider;
    bool resolvable = false;
    std::string fallback_provider;
    bool operator==(const CodexResumePrecheck&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CodexResumePrecheck& v);

CodexResumePrecheck resume_precheck(const std::string& session_ref);

}  // namespace tarnlex::providers::codex
