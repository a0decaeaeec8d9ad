/*
 * Sorts and filters session rows in place; since updated_at is compared as text, newest-first
 * holds only while its values share a format that sorts by time.
 */
#include "providers/session_listing.h"

#include <algorithm>

#include "providers/text_helpers.h"

namespace tarnlex::providers {

void sort_newest_first(std::vector<CliSession>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const CliSession& a, const CliSession& b) { return a.updated_at > b.updated_at; });
}

void keep_rows_with_project(std::vector<CliSession>& sessions) {
    std::erase_if(sessions, [](const CliSession& s) { return !has_text(s.project_path); });
}

}  // namespace tarnlex::providers
