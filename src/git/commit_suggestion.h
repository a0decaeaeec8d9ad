#pragma once
// Reading an agent's answer to the commit-message prompt: the JSON it was told to write, or,
// when it wrote something else, the Conventional Commits headers found in the text.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_json.h"

namespace tarnlex::git {

struct CommitSuggestionItem {
    std::vector<std::string> files;
    std::string message;
};
constexpr auto fields_of(const CommitSuggestionItem*) {
    using R = CommitSuggestionItem;
    return std::tuple{core::field("files", &R::files), core::field("message", &R::message)};
}

struct CommitSuggestion {
    std::vector<CommitSuggestionItem> commits;  // never empty
    std::string raw;
    bool parsed = false;  // read as JSON, not split at headers
};
constexpr auto fields_of(const CommitSuggestion*) {
    using R = CommitSuggestion;
    return std::tuple{core::field("commits", &R::commits), core::field("raw", &R::raw), core::field("parsed", &R::parsed)};
}
nlohmann::ordered_json to_json(const CommitSuggestion& suggestion);

// The text trimmed, without a Markdown code fence around it.
std::string strip_code_fence(std::string_view text);

// raw: the answer trimmed, not empty. Never fails.
CommitSuggestion parse_commit_suggestion(const std::string& raw);

}  // namespace tarnlex::git
