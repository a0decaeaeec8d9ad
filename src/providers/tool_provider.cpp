/*
 * Routes each optional provider operation either to the tool's own function in its ToolOperations
 * table or to CliProvider's shared default. The choice is made on every call by testing whether
 * the table entry is filled. The provider holds the table by reference, so the table must outlive
 * it. The free functions at the end adapt the results of store lookups to the result types that
 * table entries return.
 */
#include "providers/tool_provider.h"

#include "providers/file_times.h"
#include "providers/session_listing.h"

namespace tarnlex::providers {

// Each operation: the tool's own when its table has one, else the shared default.
#define TARNLEX_TOOL_OPERATION(name, ...) \
    return ops_.name ? ops_.name(__VA_ARGS__) : CliProvider::name(__VA_ARGS__)

// Shows the pattern for the operations below: a filled entry decides alone, so its error or empty
// answer is returned as it is and the default isn't tried. The default is called with its class
// name because a plain virtual call would come straight back here and recurse without end.
Result<std::optional<std::filesystem::path>> ToolProvider::sessions_dir() const {
    TARNLEX_TOOL_OPERATION(sessions_dir);
}

Result<bool> ToolProvider::session_exists(const std::string& session_ref, const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(session_exists, session_ref, project_path);
}

Result<ProviderSessionState> ToolProvider::session_state(const std::string& session_ref,
                                                         const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(session_state, session_ref, project_path);
}

Result<std::optional<std::string>> ToolProvider::clone_session(const std::string& session_ref,
                                                               const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(clone_session, session_ref, project_path);
}

Result<std::optional<std::string>> ToolProvider::latest_session(const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(latest_session, project_path);
}

Result<std::vector<CliSession>> ToolProvider::list_sessions(const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(list_sessions, project_path);
}

Result<std::vector<CliSession>> ToolProvider::list_all_sessions() const { TARNLEX_TOOL_OPERATION(list_all_sessions); }

Result<std::vector<CliSession>> ToolProvider::discover_sessions(
    const std::vector<std::string>& known_project_paths) const {
    TARNLEX_TOOL_OPERATION(discover_sessions, known_project_paths);
}

Result<std::vector<CliMessage>> ToolProvider::read_messages(const std::string& session_ref,
                                                            const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(read_messages, session_ref, project_path);
}

Result<std::uint64_t> ToolProvider::count_messages(const std::string& session_ref,
                                                   const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(count_messages, session_ref, project_path);
}

Result<std::optional<std::string>> ToolProvider::session_title(const std::string& session_ref,
                                                               const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(session_title, session_ref, project_path);
}

Result<std::string> ToolProvider::export_markdown(const std::string& session_ref,
                                                  const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(export_markdown, session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> ToolProvider::search_sessions(const std::string& query,
                                                                        std::size_t max_results) const {
    TARNLEX_TOOL_OPERATION(search_sessions, query, max_results);
}

Result<std::optional<TokenUsage>> ToolProvider::token_stats(const std::string& session_ref,
                                                            const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(token_stats, session_ref, project_path);
}

Result<std::optional<std::filesystem::path>> ToolProvider::session_file_path(const std::string& session_ref,
                                                                             const std::string& project_path) const {
    TARNLEX_TOOL_OPERATION(session_file_path, session_ref, project_path);
}

#undef TARNLEX_TOOL_OPERATION

// A missing folder is a success holding none, while a failure to work out the path stays an error,
// so callers can tell "nothing stored yet" from "could not look".
Result<std::optional<std::filesystem::path>> existing_folder(Result<std::filesystem::path> folder) {
    auto path = TRY(std::move(folder));
    if (!path_exists(path)) return std::optional<std::filesystem::path>();
    // Takes over the path from the by-value parameter instead of copying it.
    return std::optional<std::filesystem::path>(std::move(path));
}

// A failed lookup stays an error and doesn't turn into false; false means that the lookup worked
// and found no file.
Result<bool> is_found(Result<std::optional<std::filesystem::path>> file) {
    return TRY(std::move(file)).has_value();
}

// Filters the listing in place, in the parameter this function owns, and passes a failed listing
// through untouched. The check is needed because a failed result holds no rows to dereference.
Result<std::vector<CliSession>> rows_with_project(Result<std::vector<CliSession>> rows) {
    if (rows) keep_rows_with_project(*rows);
    return rows;
}

}  // namespace tarnlex::providers
