#include "providers/session_commands.h"

#include <cwctype>
#include <fmt/format.h>
#include <locale.h>

#include "core/private_temp.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

template <class T>
Fallible<T> displayed(Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
}

locale_t unicode_ctype() {
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The code point of the valid UTF-8 character at text[i] and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {cp, len};
}

}  // namespace

Fallible<ProviderHandle> lookup_provider(const ProviderRegistry& registry, const std::string& provider_id) {
    auto provider = registry.get_provider(provider_id);
    if (!provider) return std::unexpected("未知的 Provider: " + provider_id);
    return provider;
}

Fallible<std::vector<ProviderSearchResult>> search_provider_sessions(const CliProvider& provider,
                                                                     const std::string& query,
                                                                     std::optional<std::size_t> max_results) {
    return displayed(provider.search_sessions(query, max_results.value_or(kDefaultSearchResults)));
}

Fallible<std::vector<CliMessage>> read_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                         const std::string& project_path) {
    return displayed(provider.read_messages(session_ref, project_path));
}

Fallible<std::uint64_t> count_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                const std::string& project_path) {
    return displayed(provider.count_messages(session_ref, project_path));
}

Fallible<std::string> export_provider_markdown(const CliProvider& provider, const std::string& session_ref,
                                               const std::string& project_path) {
    return displayed(provider.export_markdown(session_ref, project_path));
}

Fallible<std::optional<std::string>> clone_provider_session(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path) {
    return displayed(provider.clone_session(session_ref, project_path));
}

Fallible<std::string> check_provider_session_state(const CliProvider& provider, const std::string& session_ref,
                                                   const std::string& project_path) {
    auto state = TRY(displayed(provider.session_state(session_ref, project_path)));
    return std::string(session_state_text(state));
}

Fallible<std::optional<std::string>> detect_latest_provider_session(const CliProvider& provider,
                                                                    const std::string& project_path) {
    return displayed(provider.latest_session(project_path));
}

Fallible<std::optional<std::string>> provider_session_title(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path) {
    return displayed(provider.session_title(session_ref, project_path));
}

Fallible<std::vector<CliSession>> provider_sessions(const CliProvider& provider, const std::string& project_path) {
    return displayed(provider.list_sessions(project_path));
}

Fallible<bool> provider_session_exists(const CliProvider& provider, const std::string& session_ref,
                                       const std::string& project_path) {
    return displayed(provider.session_exists(session_ref, project_path));
}

std::string markdown_export_file_name(const std::string& session_title, std::time_t now) {
    const std::string title = core::lossy_utf8(session_title);
    std::string name;
    for (std::size_t i = 0; i < title.size();) {
        auto [cp, len] = code_point_at(title, i);
        const bool keep = cp == U'-' || (unicode_ctype() ? ::iswalnum_l(static_cast<wint_t>(cp), unicode_ctype())
                                                         : std::iswalnum(static_cast<wint_t>(cp)));
        if (keep) name.append(title, i, len);
        else name += '_';
        i += len;
    }
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    return fmt::format("{}_{}.md", name, stamp);
}

Fallible<std::string> export_provider_markdown_temp(const CliProvider& provider, const std::string& session_ref,
                                                    const std::string& project_path, const std::string& session_title) {
    const std::string markdown = TRY(export_provider_markdown(provider, session_ref, project_path));
    // Inside the per-user 0700 temporary folder: a shared /tmp name another user could claim first.
    auto dir = core::private_temp_subdir("tarnlex-compress");
    if (!dir) return std::unexpected(fmt::format("创建临时目录失败: {}", dir.error()));
    const fs::path target = *dir / markdown_export_file_name(session_title, std::time(nullptr));
    auto staged = core::write_private_temp_file(*dir, ".export-", ".tmp", markdown);
    if (!staged) return std::unexpected(fmt::format("写入临时文件失败: {}", staged.error()));
    std::error_code ec;
    fs::rename(*staged, target, ec);
    if (ec) {
        std::error_code rm;
        fs::remove(*staged, rm);
        return std::unexpected(fmt::format("写入临时文件失败: {}", ec.message()));
    }
    return core::lossy_utf8(target.string());
}

}  // namespace tarnlex::providers
