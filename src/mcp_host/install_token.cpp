/*
 * Settles the install token by trying the credential store, then the plain file, then making a new
 * one. A token found in the file moves to the store, and the file goes only after the store has
 * accepted it, so a failed write cannot lose the token.
 */
#include "mcp_host/install_token.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "mcp_host/log_target.h"
#include "mcp_host/named_tokens.h"
#include "platform/credential_store.h"

namespace tarnlex::mcp_host {
namespace {

// Blank text becomes none so that the caller tries its next source: "abc\n" gives "abc", a file of
// spaces gives none.
std::optional<std::string> usable(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto trimmed = core::trim_unicode(core::lossy_utf8(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> read_token_file(const std::filesystem::path& file) {
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    return usable(std::move(*text));
}

void remove_quietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace

InstallTokenPlace install_token_place(const std::filesystem::path& data_dir, std::optional<std::uint32_t> instance,
                                      std::string_view identifier) {
    // Keeps instances apart in both places: instance 2 gets "install-token-instance-2" and
    // ".mcp-install-token-instance-2", no instance the bare names.
    const std::string suffix = instance ? fmt::format("-instance-{}", *instance) : std::string();
    return {fmt::format("{}.mcp", identifier), "install-token" + suffix, data_dir / (".mcp-install-token" + suffix)};
}

Fallible<std::string> resolve_install_token(const InstallTokenPlace& place, platform::CredentialStore* store) {
    if (store) {
        // A failed read and a blank entry both fall through to the file.
        if (auto read = store->read(place.service, place.account); read) {
            if (auto token = usable(std::move(*read))) {
                remove_quietly(place.file);  // a plain copy left by an earlier start has no use now
                return *token;
            }
        }
    }
    if (auto token = read_token_file(place.file)) {
        // When the store refuses the write, the file stays and its token is still returned, so the
        // next start finds the same one.
        if (store && store->write(place.service, place.account, *token)) {
            remove_quietly(place.file);
            core::log::info(kLogTarget, "MCP install token 已从明文文件迁移到 OS keyring 并删除明文副本");
        }
        return *token;
    }
    auto token = TRY(new_token_text());
    if (store && store->write(place.service, place.account, token)) return token;
    core::log::warn(kLogTarget, "OS keyring 不可用，MCP install token 退回明文文件持久化（功能不受影响）");
    // Owner-only from its first byte: the token must never be readable by another user.
    TRY(core::write_file_atomic(place.file, token, core::NewFileMode::OwnerOnly));
    return token;
}

}  // namespace tarnlex::mcp_host
