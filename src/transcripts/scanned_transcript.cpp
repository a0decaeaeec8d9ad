/*
 * Loads a transcript once, scans each line lightly, and builds full messages only for lines a
 * caller asks about. read fills the text and then runs scan, which must finish before any query
 * because it sets both the per-line results and the active branch. Line i of the text and entry i
 * of the scans belong together, and all queries rely on that. Callers get a shared const object,
 * so it doesn't change afterwards.
 */
#include "transcripts/scanned_transcript.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tarnlex::transcripts::claude_sessions {

Fallible<std::shared_ptr<const ScannedTranscript>> ScannedTranscript::read(const std::filesystem::path& path,
                                                                           ImageDirFn image_dir) {
    auto file = std::make_shared<secrets::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*file) return std::unexpected(std::string(std::strerror(errno)));
    auto text = TRY(read_transcript_text(file->get()));
    // The constructor is private, which rules out make_shared here.
    std::shared_ptr<ScannedTranscript> out(new ScannedTranscript());
    out->text_ = std::move(text);
    out->file_ = std::move(file);
    out->image_dir_ = image_dir;
    out->scan();
    return out;
}

void ScannedTranscript::scan() {
    scans_.reserve(text_.lines.size());
    ChainIndex index;
    for (auto line : text_.lines) {
        // One entry is stored for every line, even one that is no object, to keep the indexes
        // equal.
        scans_.push_back(scan_line(line));
        index_line(index, scans_.back().head);
    }
    active_ = active_branch_uuids(index);
}

bool ScannedTranscript::on_branch(std::size_t i) const {
    return scans_[i].head.object && is_on_active_branch(active_, scans_[i].head);
}

std::optional<SessionMessage> ScannedTranscript::session_message(std::size_t i) const {
    if (!on_branch(i)) return std::nullopt;
    return session_message_of_line(scans_[i].head, text_.lines[i], image_dir_);
}

std::vector<SessionMessage> ScannedTranscript::first_session_messages(std::size_t count) const {
    std::vector<SessionMessage> out;
    for (std::size_t i = 0; i < size() && out.size() < count; ++i)
        if (auto m = session_message(i)) out.push_back(std::move(*m));
    return out;
}

std::vector<SessionMessage> ScannedTranscript::session_messages() const { return first_session_messages(size()); }

std::optional<std::string> ScannedTranscript::first_timestamp() const {
    for (std::size_t i = 0; i < size(); ++i)
        if (scans_[i].head.timestamp)
            if (auto m = session_message(i)) return m->timestamp;
    return std::nullopt;
}

std::optional<std::string> ScannedTranscript::last_timestamp() const {
    // Testing before decrementing keeps the unsigned index from wrapping, also when there are no
    // lines.
    for (std::size_t i = size(); i-- > 0;)
        if (scans_[i].head.timestamp)
            if (auto m = session_message(i)) return m->timestamp;
    return std::nullopt;
}

}  // namespace tarnlex::transcripts::claude_sessions
