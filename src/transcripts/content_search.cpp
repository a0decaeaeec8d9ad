#include "transcripts/content_search.h"

#include <fstream>

#include "core/text.h"
#include "transcripts/limits.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"

namespace tarnlex::transcripts::claude_session_analysis {

namespace fs = std::filesystem;

namespace {

namespace cs = claude_sessions;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text lower-cased one character at a time, with each folded byte's character start in
// the original text; origin has one more entry (the text's end).
struct Folded {
    std::string text;
    std::vector<std::size_t> origin;
};

Folded fold(std::string_view text) {
    Folded f;
    f.text.reserve(text.size());
    f.origin.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        while (i + len < text.size() && is_continuation(static_cast<unsigned char>(text[i + len]))) ++len;
        auto lower = core::unicode_lower(text.substr(i, len));
        f.text += lower;
        f.origin.insert(f.origin.end(), lower.size(), i);
        i += len;
    }
    f.origin.push_back(text.size());
    return f;
}

std::size_t back_to_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) --at;
    return at;
}

std::size_t forward_to_boundary(std::string_view text, std::size_t at) {
    while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// The original offset just after the folded range ending at folded offset `end`.
std::size_t original_end(const Folded& f, std::string_view text, std::size_t end) {
    if (end == 0) return f.origin[0];
    std::size_t start_of_last = f.origin[end - 1];
    return forward_to_boundary(text, start_of_last + 1);
}

}  // namespace

nlohmann::ordered_json to_json(const SearchResult& h) {
    nlohmann::ordered_json out;
    out["project"] = h.project;
    out["session_id"] = h.session_id;
    out["role"] = h.role;
    out["snippet"] = h.snippet;
    out["line_number"] = h.line_number;
    return out;
}

std::optional<std::string> match_snippet(std::string_view text, std::string_view lower_query) {
    const Folded f = fold(text);
    const auto p = f.text.find(lower_query);
    if (p == std::string::npos) return std::nullopt;
    const std::size_t match_start = f.origin[p];
    const std::size_t match_end = lower_query.empty() ? match_start : original_end(f, text, p + lower_query.size());
    const std::size_t from = back_to_boundary(
        text, match_start > limits::kSnippetContextBytes ? match_start - limits::kSnippetContextBytes : 0);
    const std::size_t to = forward_to_boundary(text, std::min(match_end + limits::kSnippetContextBytes, text.size()));
    std::string snippet;
    if (from > 0) snippet += "...";
    for (char c : text.substr(from, to - from)) {
        if (c == '\n') snippet += ' ';
        else if (c != '\r') snippet += c;
    }
    if (to < text.size()) snippet += "...";
    return snippet;
}

Fallible<std::vector<SearchResult>> search_projects(const fs::path& projects_dir, const std::string& query,
                                                    std::size_t max_results) {
    std::vector<SearchResult> hits;
    std::error_code ec;
    if (!fs::exists(projects_dir, ec)) return hits;
    const std::string needle = core::unicode_lower(query);
    fs::directory_iterator projects(projects_dir, ec), end;
    if (ec) return std::unexpected(ec.message());
    for (; projects != end; projects.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!projects->is_directory(type_ec)) continue;
        const std::string project = core::lossy_utf8(projects->path().filename().string());
        std::error_code list_ec;
        fs::directory_iterator files(projects->path(), list_ec);
        if (list_ec) continue;
        for (; files != end; files.increment(list_ec)) {
            if (list_ec) break;
            const std::string name = files->path().filename().string();
            if (!name.ends_with(".jsonl")) continue;
            std::ifstream in(files->path(), std::ios::binary);
            if (!in) continue;
            const std::string session_id = name.substr(0, name.size() - 6);
            std::string raw;
            for (std::uint64_t number = 1; std::getline(in, raw); ++number) {
                if (core::trim(raw).empty()) continue;
                // The cheap test on the raw line keeps lines without the phrase from being parsed.
                if (core::unicode_lower(raw).find(needle) == std::string::npos) continue;
                auto line = nlohmann::json::parse(raw, nullptr, false);
                if (line.is_discarded() || !line.is_object()) continue;
                const auto type = cs::line_type(line);
                const char* role = (type == "human" || type == "user") ? "human" : type == "assistant" ? "assistant" : nullptr;
                if (!role) continue;
                auto text = cs::message_text(line);
                if (!text) continue;
                auto snippet = match_snippet(*text, needle);
                if (!snippet) continue;
                hits.push_back({project, session_id, role, std::move(*snippet), number});
                if (hits.size() >= max_results) return hits;
            }
        }
    }
    return hits;
}

Fallible<std::vector<SearchResult>> search_transcripts(const std::string& query, std::size_t max_results) {
    auto dir = TRY(cs::existing_claude_dir());
    return search_projects(dir / "projects", query, max_results);
}

}  // namespace tarnlex::transcripts::claude_session_analysis
