#pragma once
// The content search as the application runs it once every transcript under a projects folder
// has its summary: the transcripts are dated an hour back first (a summary of a file written in
// the last seconds stands only for the bytes it checks), then summed up as a search leaves them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcripts/content_search.h"
#include "transcripts/text_summaries.h"

namespace tarnlex::transcripts::testing {

inline void date_back(const std::filesystem::path& projects) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(projects))
        if (entry.is_regular_file())
            std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

inline std::size_t files_under(const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        n += it->is_regular_file();
    return n;
}

class SummedUp {
public:
    explicit SummedUp(std::filesystem::path projects) : projects_(std::move(projects)) { make(); }

    // Dates the transcripts back and sums up every one that has no current summary.
    void make() {
        date_back(projects_);
        (void)claude_session_analysis::search_projects(projects_, "", 1, std::nullopt, &summaries_);
        summaries_.wait_idle();
    }
    // The search with the summaries as they are; a search leaves the stale ones made again after it.
    std::vector<claude_session_analysis::SearchResult> search(
        const std::string& query, std::size_t max, const std::optional<claude_session_analysis::SearchPosition>& after = std::nullopt) {
        auto hits = claude_session_analysis::search_projects(projects_, query, max, after, &summaries_);
        EXPECT_TRUE(hits) << hits.error();
        summaries_.wait_idle();
        return hits ? *hits : std::vector<claude_session_analysis::SearchResult>{};
    }
    std::size_t made() const { return files_under(cache_.path()); }
    const std::filesystem::path& folder() const { return cache_.path(); }

private:
    std::filesystem::path projects_;
    tarnlex::testing::TempDir cache_;
    // At the lowest priority the summaries would wait for every other test sharing the cores.
    TextSummaries summaries_{cache_ / "summaries", TextSummaries::Yield::no};
};

}  // namespace tarnlex::transcripts::testing
