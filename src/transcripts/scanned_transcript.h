#pragma once
// A transcript read once and stepped over line by line (line_scan.h), with its active branch:
// readers that need a few of its messages (the first ones, the last time stamp) or where its
// messages are parse only those lines, and the chat view indexes it without parsing it whole.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "secrets/private_files.h"
#include "transcripts/chain_index.h"
#include "transcripts/line_scan.h"
#include "transcripts/messages.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::transcripts::claude_sessions {

class ScannedTranscript {
public:
    // Fails like read_transcript_text. The file stays open with it, so its lines can be read
    // again even after the file was deleted or replaced.
    static Fallible<std::shared_ptr<const ScannedTranscript>> read(const std::filesystem::path& path,
                                                                   ImageDirFn image_dir = chat_image_dir);

    const TranscriptText& text() const { return text_; }
    // The open file it was read from.
    const std::shared_ptr<secrets::UniqueFd>& file() const { return file_; }
    std::size_t size() const { return scans_.size(); }
    const LineScan& scan(std::size_t i) const { return scans_[i]; }
    // An object line on the active branch (the only lines the views look at).
    bool on_branch(std::size_t i) const;

    // The displayed messages (messages_of_lines): one line's, the first `count`, all of them.
    std::optional<SessionMessage> session_message(std::size_t i) const;
    std::vector<SessionMessage> first_session_messages(std::size_t count) const;
    std::vector<SessionMessage> session_messages() const;
    // The time stamps of the first and the last displayed messages that have one.
    std::optional<std::string> first_timestamp() const;
    std::optional<std::string> last_timestamp() const;

private:
    ScannedTranscript() = default;
    void scan();

    TranscriptText text_;
    std::shared_ptr<secrets::UniqueFd> file_;
    std::vector<LineScan> scans_;
    ActiveSet active_;
    ImageDirFn image_dir_ = chat_image_dir;
};

}  // namespace tarnlex::transcripts::claude_sessions
