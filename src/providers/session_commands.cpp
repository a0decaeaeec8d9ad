/*
 * Gives each session command a free function over a CliProvider. lookup_provider turns an id into
 * a handle, and the other functions take the provider it refers to. Many of them forward straight
 * to the provider, so its results and errors reach the caller unchanged. Others add a step: a
 * default search limit, the session state as text, or an export written to a file. Errors travel
 * as Result, with TRY returning at the first one.
 */
#include "providers/session_commands.h"

#include <fmt/format.h>

#include "core/local_time.h"
#include "core/say.h"
#include "transcripts/export_documents.h"
#include "transcripts/session_export.h"


namespace tarnlex::providers {

// The null handle for an unknown id becomes an error, so a successful result holds a provider that
// can be dereferenced.
Result<ProviderHandle> lookup_provider(const ProviderRegistry& registry, const std::string& provider_id) {
    auto provider = registry.get_provider(provider_id);
    if (!provider) return std::unexpected(AppError::custom(core::say("providers.unknown_provider", "未知的 Provider: {id}", {provider_id})));
    return provider;
}

Result<std::vector<ProviderSearchResult>> search_provider_sessions(const CliProvider& provider,
                                                                     const std::string& query,
                                                                     std::optional<std::size_t> max_results) {
    // The default applies only when no limit was given; an explicit 0 is passed on as 0.
    return provider.search_sessions(query, max_results.value_or(kDefaultSearchResults));
}

Result<std::vector<CliMessage>> read_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                         const std::string& project_path) {
    return provider.read_messages(session_ref, project_path);
}

Result<std::uint64_t> count_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                const std::string& project_path) {
    return provider.count_messages(session_ref, project_path);
}

Result<std::string> export_provider_markdown(const CliProvider& provider, const std::string& session_ref,
                                               const std::string& project_path) {
    return provider.export_markdown(session_ref, project_path);
}

// The outer Result reports failure, while the inner optional lets a provider succeed without
// giving a text.
Result<std::optional<std::string>> clone_provider_session(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path) {
    return provider.clone_session(session_ref, project_path);
}

Result<std::string> check_provider_session_state(const CliProvider& provider, const std::string& session_ref,
                                                   const std::string& project_path) {
    // A provider error is returned as an error here; it is not turned into the "unknown" state
    // text.
    auto state = TRY(provider.session_state(session_ref, project_path));
    return std::string(session_state_text(state));
}

Result<std::optional<std::string>> detect_latest_provider_session(const CliProvider& provider,
                                                                    const std::string& project_path) {
    return provider.latest_session(project_path);
}

Result<std::optional<std::string>> provider_session_title(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path) {
    return provider.session_title(session_ref, project_path);
}

Result<std::vector<CliSession>> provider_sessions(const CliProvider& provider, const std::string& project_path) {
    return provider.list_sessions(project_path);
}

Result<bool> provider_session_exists(const CliProvider& provider, const std::string& session_ref,
                                       const std::string& project_path) {
    return provider.session_exists(session_ref, project_path);
}

Result<std::string> export_provider_markdown_temp(const CliProvider& provider, const std::string& session_ref,
                                                    const std::string& project_path, const std::string& session_title) {
    // The export must succeed before the write is tried, so a provider error returns without
    // reaching write_compress_export.
    const std::string markdown = TRY(export_provider_markdown(provider, session_ref, project_path));
    return core::as_result(transcripts::claude_session_export::write_compress_export(session_title, markdown));
}

Result<void> export_provider_html(const CliProvider& provider, const std::string& session_ref,
                                    const std::string& project_path, const std::string& session_title,
                                    const std::string& save_path) {
    namespace ex = transcripts::claude_session_export;
    std::vector<transcripts::SessionMessage> messages;
    // Converts the provider's messages to the record type the page builder takes. The strings are
    // moved because the source list is not used again, and the fourth field is left empty for
    // every message.
    for (auto& m : TRY(read_provider_messages(provider, session_ref, project_path)))
        messages.push_back({std::move(m.role), std::move(m.content), std::move(m.timestamp), std::nullopt});
    // Checked before the page is built, so an empty session gives an error and save_path is not
    // written.
    if (messages.empty()) return std::unexpected(AppError::custom(core::say("providers.no_messages", "会话中没有消息")));
    ex::HtmlDocument doc;
    doc.kind = ex::HtmlPage::Provider;
    doc.title = session_title;
    doc.project_path = project_path;
    doc.footer_id = session_ref;
    doc.assistant_label = provider.display_name();
    // This is the local time of the export, not a time taken from the session, so exporting the
    // same session twice can give different pages.
    doc.export_time = core::local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
    // The page is built in full in memory before write_export_file is called.
    return core::as_result(ex::write_export_file(save_path, ex::build_html_page(doc, messages)));
}

}  // namespace tarnlex::providers
