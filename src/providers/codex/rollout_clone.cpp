/*
 * Copies a session's rollout file under a fresh id. The whole file is read into memory, its
 * session_meta lines get the new id, and the result goes to a hidden partial file that is renamed
 * into place last. The id ends up both in the file name and in the meta record, and locate_rollout
 * compares the two, so they must stay the same.
 */
#include "providers/codex/rollout_clone.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "providers/codex/rollout_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::codex {
namespace {

// The shape has 19 characters, such as "2025-01-02T03-04-05"; rollout_session_id cuts by that
// length, so changing the format breaks reading ids from names.
std::string local_stamp_for_name() {
    return core::local_now_text("%Y-%m-%dT%H-%M-%S");
}

// O_EXCL makes an existing file an error instead of overwriting it. The data is synced before
// success is returned, so the caller's rename does not publish a name whose content has yet to
// reach the disk.
Result<void> write_new_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked; the loop goes on from `done`, and a call
        // interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the write's error is kept first.
            int err = errno;
            ::close(fd);
            return std::unexpected(AppError::io_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

}  // namespace

Result<std::string> rewrite_session_ids(std::string_view text, const std::string& new_id) {
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Blank lines are kept as bare line feeds, so the line count stays the same.
        if (core::trim(line).empty()) {
            out += '\n';
            continue;
        }
        auto record = core::parse_json(line);
        // Lines that are not valid JSON fall through to the plain copy and do not fail the clone.
        if (!record.is_discarded() && record.is_object() && record.contains("type") && record["type"] == "session_meta") {
            if (record.contains("payload") && record["payload"].is_object()) record["payload"]["id"] = new_id;
            try {
                out += core::dump_json(record);  // std::map keys: ascending byte order
            } catch (const json::exception& e) {
                return std::unexpected(AppError::custom(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {"session_meta", e.what()})));
            }
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

Result<std::optional<std::string>> clone_session(const std::string& session_ref) {
    auto source = TRY(find_rollout_file(session_ref));
    if (!source) return std::optional<std::string>();
    auto new_id = TRY(core::new_uuid_v4());
    auto bytes = core::read_file(*source, core::limits::kTranscriptReadMaxBytes);
    if (!bytes) return std::unexpected(AppError::io(bytes.error().message()));
    if (!core::is_valid_utf8(*bytes)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
    const std::string copy = TRY(rewrite_session_ids(*bytes, new_id));
    if (!source->has_parent_path()) return std::unexpected(AppError::custom(core::say("providers.rollout_no_folder", "原 rollout 文件无父目录")));
    // The copy stays in the original's dated folder, even when it is made on another day; only the
    // stamp in its name is current.
    const fs::path target = source->parent_path() / fmt::format("rollout-{}-{}.jsonl", local_stamp_for_name(), new_id);
    // Not "*.jsonl" while incomplete, so no listing or lookup sees a half-written session.
    const fs::path partial = source->parent_path() / fmt::format(".{}.partial", target.filename().string());
    if (auto written = write_new_file(partial, copy); !written) {
        std::error_code ec;
        fs::remove(partial, ec);
        return std::unexpected(written.error());
    }
    std::error_code ec;
    // Both names are in one folder, hence on one file system, where rename replaces the name in a
    // single step.
    fs::rename(partial, target, ec);
    if (ec) {
        std::error_code rm;
        fs::remove(partial, rm);
        return std::unexpected(AppError::io(ec.message()));
    }
    return std::optional<std::string>(new_id);
}

}  // namespace tarnlex::providers::codex
