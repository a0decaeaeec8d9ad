/*
 * Finds the `codex` program and prepares and writes the messages sent to its app-server. A message
 * goes from initialize_params or the caller's own JSON through frame_line to write_all, which
 * reports failure as text instead of throwing.
 */
#include "providers/codex/app_server_wire.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/path_env.h"

namespace tarnlex::providers::codex {

std::optional<std::filesystem::path> find_codex(const std::optional<std::string>& custom_path, bool* custom_missing) {
    if (custom_missing) *custom_missing = false;
    if (custom_path && !custom_path->empty()) {
        std::error_code ec;
        if (std::filesystem::exists(*custom_path, ec)) return std::filesystem::path(*custom_path);
        // Not the end of the search: PATH is still tried, so a caller can get a path and this flag
        // together.
        if (custom_missing) *custom_missing = true;
    }
    return core::find_in_path("codex", core::fix_path_env());
}

nlohmann::json initialize_params(const ClientIdentity& who) {
    nlohmann::json info = {{"name", who.name}, {"version", who.version}};
    // An announced but unset title is sent as null, not left out.
    if (who.with_capabilities) info["title"] = who.title ? nlohmann::json(*who.title) : nlohmann::json(nullptr);
    nlohmann::json params = {{"clientInfo", std::move(info)}};
    if (who.with_capabilities) params["capabilities"] = {{"experimentalApi", true}, {"requestAttestation", false}};
    return params;
}

std::string frame_line(const nlohmann::json& message) {
    return core::dump_json(message, -1, core::JsonText::utf8_replaced) + "\n";
}

std::string write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        // After a partial write, say 4 of 10 bytes, the loop goes on with the remaining 6. EAGAIN
        // is returned as an error, so fd should be a blocking descriptor.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tarnlex::providers::codex
