/*
 * Copies one session into a new folder beside the original and registers the copy in the index.
 * clone_session copies the agents tree into a dot-named partial folder, writes the rewritten state
 * there, renames the folder to its final name and appends the index line last. Until the rename, a
 * failure has only the partial folder to remove; after it, a failed append removes the renamed
 * folder instead. The order matters because list_entries skips dot folders, so its scan cannot
 * pick up a half-made copy.
 */
#include "providers/kimi_code/session_clone.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "providers/json_lines.h"
#include "providers/kimi_code/session_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::kimi_code {
namespace {

// Recurses into real directories only. A linked directory is not walked into, so a cycle of links
// cannot make the recursion endless.
Result<void> copy_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(AppError::io(ec.message()));
    for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path target = to / it->path().filename();
        // The type tests have their own error code, so a failed test does not end the loop; the
        // entry goes to copy_file, which reports the error.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            TRY(copy_dir(it->path(), target));
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            // Leaving at once keeps the error: a successful increment would clear the shared ec.
            if (ec) break;
        }
    }
    // A failed listing step also leaves the iterator at the end, so only ec tells it from a
    // finished listing.
    if (ec) return std::unexpected(AppError::io(ec.message()));
    return {};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would never finish.
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a replacement containing the searched text is
    // not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The work directory of the index line: the old state's "cwd", else the known entry's, else the
// caller's project path.
std::string clone_work_dir(const std::optional<json>& state, const std::string& session_ref,
                           const std::string& project_path) {
    if (state) {
        if (const auto* cwd = string_member(*state, "cwd"); cwd && !cwd->empty()) return *cwd;
    }
    for (const auto& entry : list_entries())
        if (entry.id == session_ref) {
            if (!entry.work_dir.empty()) return entry.work_dir;
            // list_entries gives an id once, so a match without a work directory goes straight to
            // the fallback.
            break;
        }
    return project_path;
}

Result<void> append_index_line(const fs::path& index, const std::string& line) {
    // O_APPEND places the write at the current end of the file, even if another process has grown
    // it since the open.
    int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    // One write keeps the line whole beside a concurrent appender.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size()))
        return std::unexpected(AppError::custom(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"session_index.jsonl", n < 0 ? std::strerror(err) : "short write"})));
    return {};
}

}  // namespace

json rewrite_state(json state, const std::string& old_id, const std::string& new_id, std::int64_t now_millis) {
    // Keys can be set only on an object; other JSON values are passed through as they are.
    if (!state.is_object()) return state;
    state["id"] = new_id;
    if (auto agents = state.find("agents"); agents != state.end() && agents->is_object()) {
        for (auto& agent : *agents) {
            // With the ids "session_1" and "session_2", "/w/session_1/agents/main" becomes
            // "/w/session_2/agents/main". An agent without a string "homedir" is left alone.
            if (const auto* home = string_member(agent, "homedir")) agent["homedir"] = replace_all(*home, old_id, new_id);
        }
    }
    state["createdAt"] = now_millis;
    state["updatedAt"] = now_millis;
    return state;
}

Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path) {
    auto source = find_session_dir(session_ref);
    if (!source || !source->has_parent_path()) return std::optional<std::string>();
    const fs::path workspace = source->parent_path();
    const std::string new_id = "session_" + TRY(core::new_uuid_v4());
    const fs::path target = workspace / new_id;
    std::error_code ec;
    if (fs::exists(target, ec)) return std::unexpected(AppError::custom(core::say("providers.kimi_clone_exists", "目标会话目录已存在: {id}", {new_id})));
    // Tested before anything is written, so this return needs no cleanup.
    if (!fs::is_directory(*source / "agents", ec)) return std::optional<std::string>();

    // In the same parent as the target, so the later rename is a move within one directory and not
    // a second copy.
    const fs::path partial = workspace / fmt::format(".{}.partial", new_id);
    auto cleanup = [&] {
        // A separate error code, because the rename failure below still reads ec after the
        // cleanup.
        std::error_code rm;
        fs::remove_all(partial, rm);
    };
    if (auto copied = copy_dir(*source / "agents", partial / "agents"); !copied) {
        cleanup();
        return std::unexpected(copied.error());
    }
    // A state that cannot be read or parsed does not stop the clone: the copy then has no
    // state.json, and the work directory comes from the entry or the caller.
    std::optional<json> old_state;
    if (auto text = core::read_file(*source / "state.json")) {
        auto value = core::parse_json(*text);
        if (!value.is_discarded()) old_state = std::move(value);
    }
    if (old_state) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::string text;
        try {
            text = core::dump_json(rewrite_state(*old_state, session_ref, new_id, now)) + "\n";
        } catch (const json::exception& e) {
            cleanup();
            return std::unexpected(AppError::custom(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {"state.json", e.what()})));
        }
        if (auto written = core::write_file_atomic(partial / "state.json", text); !written) {
            cleanup();
            return std::unexpected(AppError::io(written.error()));
        }
    }
    // Resolved before the rename, so that a failure here still has only the partial folder to
    // remove.
    auto index = index_path();
    if (!index) {
        cleanup();
        return std::unexpected(index.error());
    }
    fs::rename(partial, target, ec);
    if (ec) {
        cleanup();
        return std::unexpected(AppError::io(ec.message()));
    }
    std::string dir_text = target.string();
    for (char& ch : dir_text)
        if (ch == '\\') ch = '/';
    nlohmann::ordered_json line{{"sessionDir", core::lossy_utf8(dir_text)},
                                {"sessionId", new_id},
                                {"workDir", core::lossy_utf8(clone_work_dir(old_state, session_ref, project_path))}};
    // The partial name no longer exists at this point, so a failed append removes the target
    // itself.
    if (auto appended = append_index_line(*index, core::dump_json(line) + "\n"); !appended) {
        std::error_code rm;
        fs::remove_all(target, rm);
        return std::unexpected(appended.error());
    }
    return std::optional<std::string>(new_id);
}

}  // namespace tarnlex::providers::kimi_code
