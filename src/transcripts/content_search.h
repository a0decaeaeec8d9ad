#pragma once
// Case-insensitive search of the text of every user and assistant message in every local
// Claude Code transcript, one hit per matching message with a short excerpt. Reads only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::transcripts {
class TextSummaries;
}

namespace tarnlex::transcripts::claude_session_analysis {

struct SearchResult {
    std::string project;     // the encoded folder name under "projects"
    std::string session_id;  // the file name without ".jsonl"
    std::string role;        // "human" or "assistant"
    std::string snippet;
    std::uint64_t line_number = 0;  // 1-based
};
constexpr auto fields_of(const SearchResult*) {
    using R = SearchResult;
    return std::tuple{core::field("project", &R::project), core::field("session_id", &R::session_id),
                      core::field("role", &R::role), core::field("snippet", &R::snippet),
                      core::field("line_number", &R::line_number)};
}
nlohmann::ordered_json to_json(const SearchResult& hit);

// The excerpt around the first case-insensitive match of `lower_query` (already lower-cased) in
// `text`: 60 bytes either side, on character boundaries of the text as written, line ends made
// blanks, "..." where it is cut. None when there is no match. Case folding works character by
// character with a map back to the original offsets, since lower-casing can change lengths.
std::optional<std::string> match_snippet(std::string_view text, std::string_view lower_query);

// The threads a search reads transcripts on (limits::kSearchThreads tells how many).
unsigned search_threads();

// Where a search goes on: after this hit (its transcript, and its line there).
struct SearchPosition {
    std::string project;
    std::string session_id;
    std::uint64_t line_number = 0;
};

// The search under one projects folder; an absent folder gives no hits. Stops as soon as the
// hits reach max_results (so a maximum of 0 still gives the first hit), and never holds more than
// limits::kSearchReplyHits. With `after`, the hits that come after that one in the same order;
// none when its transcript is gone (the place to go on from is lost with it). With `summaries`,
// transcripts they rule the query out of are passed over (wholly, or the bytes they cover of one
// that grew since), and those without a current one are summed up after the search.
Fallible<std::vector<SearchResult>> search_projects(const std::filesystem::path& projects_dir, const std::string& query,
                                                    std::size_t max_results,
                                                    const std::optional<SearchPosition>& after = std::nullopt,
                                                    TextSummaries* summaries = nullptr);
// Brings the summaries of every transcript under `projects_dir` up to date in the background
// (stored, not held in memory), so that a first search passes over what they rule out as well.
void sum_up_projects(const std::filesystem::path& projects_dir, TextSummaries& summaries);
// The same for the running instance's Claude folder and the application's summaries, if both exist.
void sum_up_transcripts();
// The same under the running instance's Claude folder, which must exist, with the summaries kept
// in the application's cache folder.
Fallible<std::vector<SearchResult>> search_transcripts(const std::string& query, std::size_t max_results,
                                                       const std::optional<SearchPosition>& after = std::nullopt);

}  // namespace tarnlex::transcripts::claude_session_analysis
