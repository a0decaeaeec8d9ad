/*
 * Lists transcripts by walking the project folders, and digs a title or the past prompts out of a
 * single file. transcript_title reads a bounded tail for title records and hands choose_title a
 * lambda, so the first prompt is looked up only when the records do not settle the matter.
 * session_prompts goes over its file twice, first to learn the active branch and then to collect
 * the prompts on it. Failing to open a file comes back as the system's error text, while a line
 * that is not JSON is passed over.
 */
#include "transcripts/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/chain_index.h"
#include "transcripts/limits.h"
#include "transcripts/line_text.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

// File names are raw bytes, and nlohmann throws by default when it dumps a string that is not
// valid UTF-8, so names are converted before they go into a session.
std::string lossy_name(const fs::path& p) { return core::lossy_utf8(p.filename().native()); }

std::string last_modified_of(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    // A file whose time cannot be read stays in the listing with "", which sorts last.
    if (ec) return "";
    // The file clock may count from another epoch than Unix time, so to_sys has to come before the
    // seconds are taken.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
                    .count();
    return std::to_string(secs < 0 ? 0 : secs);
}

// An empty string counts as missing, so title_from_transcript_lines keeps looking for a later
// record of the same kind.
const std::string* nonempty_string(const json& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

nlohmann::ordered_json to_json(const ClaudeSession& s) {
    return {{"session_id", s.session_id}, {"project", s.project}, {"last_modified", s.last_modified}};
}

nlohmann::ordered_json to_json(const std::vector<ClaudeSession>& sessions) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : sessions) out.push_back(to_json(s));
    return out;
}

std::string session_id_of_file_name(std::string_view name) {
    while (name.ends_with(".jsonl")) name.remove_suffix(6);
    return std::string(name);
}

// Text order agrees with time order while the values have equally many digits, as Unix seconds do
// from 2001 to 2286 with ten.
void sort_sessions(std::vector<ClaudeSession>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const ClaudeSession& a, const ClaudeSession& b) { return a.last_modified > b.last_modified; });
}

Fallible<std::vector<ClaudeSession>> list_local_sessions(const fs::path& claude_dir) {
    std::vector<ClaudeSession> out;
    const fs::path projects = claude_dir / "projects";
    std::error_code ec;
    // A missing projects folder is an empty listing, not an error.
    if (!fs::exists(projects, ec)) return out;
    fs::directory_iterator it(projects, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        // A separate error code, so an entry whose kind cannot be read is just skipped and does
        // not fail the listing.
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec)) continue;
        const std::string project = lossy_name(it->path());
        fs::directory_iterator files(it->path(), ec);
        if (ec) return std::unexpected(ec.message());
        for (; files != fs::directory_iterator(); files.increment(ec)) {
            if (ec) return std::unexpected(ec.message());
            const std::string name = lossy_name(files->path());
            if (!name.ends_with(".jsonl")) continue;
            out.push_back({session_id_of_file_name(name), project, last_modified_of(*files)});
        }
    }
    // Directory iteration has no defined order; the sort supplies one, and files with equal times
    // stay as they were met.
    sort_sessions(out);
    return out;
}

TitleRecords title_from_transcript_lines(const std::vector<std::string_view>& lines) {
    TitleRecords r;
    for (auto line : lines) {
        // Each kind keeps its first hit, so once all three are filled the remaining lines need no
        // parsing.
        if (r.custom_title && r.ai_title && r.summary) break;
        if (core::trim(line).empty()) continue;
        json v = core::parse_json(line);
        // The first line of a tail is often cut in the middle of a record; it fails to parse and
        // is dropped here.
        if (v.is_discarded() || !v.is_object()) continue;
        auto type = v.find("type");
        const bool typed = type != v.end() && type->is_string();
        if (!r.custom_title && typed && *type == "custom-title")
            if (const auto* t = nonempty_string(v, "customTitle")) r.custom_title = *t;
        if (!r.ai_title && typed && *type == "ai-title")
            if (const auto* t = nonempty_string(v, "aiTitle")) r.ai_title = *t;
        // Unlike the two titles, a summary is taken from any object with that key, whatever its
        // type.
        if (!r.summary)
            if (const auto* t = nonempty_string(v, "summary")) r.summary = *t;
    }
    return r;
}

bool contains_cjk(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t len;
        // The lead byte gives the length and the top bits of the code point. For E4 B8 AD, cp
        // starts as 4, becomes 0x138 and ends as 0x4E2D, inside the first range below. A byte that
        // cannot lead a character is stepped over singly.
        if (b0 < 0x80) { cp = b0; len = 1; }
        else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; len = 2; }
        else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; len = 3; }
        else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; len = 4; }
        else { ++i; continue; }
        // A character cut off at the end of the text stops the scan before the loop below could
        // read past it.
        if (i + len > text.size()) break;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Ideographs, their Extension A, hiragana, katakana and Hangul syllables. Punctuation such
        // as U+3002 lies outside, so it does not make a text CJK.
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3040 && cp <= 0x309F) ||
            (cp >= 0x30A0 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF))
            return true;
        i += len;
    }
    return false;
}

Fallible<std::optional<std::string>> transcript_title(const fs::path& transcript) {
    int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The comparison keeps the unsigned subtraction from wrapping on short files. With a tail of
    // 65536 bytes, a file of 100000 is read from 34464 and one of 10000 from 0.
    const auto from = size >= limits::kTitleTailBytes ? size - limits::kTitleTailBytes : 0;
    std::string tail(size - from, '\0');
    std::size_t done = 0;
    // pread may deliver less than asked or be interrupted by a signal, so it is repeated from
    // where it stopped.
    while (done < tail.size()) {
        ssize_t n = ::pread(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        // The file shrank after fstat; the resize below then drops the part of the buffer that was
        // never filled.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    tail.resize(done);
    // The tail may begin inside a multibyte character, hence the lossy conversion. text must
    // outlive the line views passed on below.
    std::string text = core::lossy_utf8(tail);
    auto records = title_from_transcript_lines(split_lines(text));
    return choose_title(records, [&] { return first_prompt_of_file(transcript); });
}

Fallible<std::vector<SessionMessage>> session_prompts(const fs::path& transcript, std::optional<std::size_t> limit) {
    // Whether a line is on the active branch is known only once the whole file has been indexed,
    // hence a separate pass before any prompt is read.
    ActiveSet active;
    {
        std::ifstream in(transcript, std::ios::binary);
        if (!in) return std::unexpected(std::string(std::strerror(errno)));
        active = active_branch_uuids(read_chain_index(in, false));
    }
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<SessionMessage> out;
    for (std::string raw; std::getline(in, raw);) {
        // Invalid UTF-8 fails the whole call, whereas a line that is not a JSON object is merely
        // skipped.
        if (core::first_invalid_utf8(raw)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        if (core::trim(raw).empty()) continue;
        json line = core::parse_json(raw);
        if (line.is_discarded() || !line.is_object() || !is_on_active_branch(active, line)) continue;
        const std::string type = line_type(line);
        if (type != "human" && type != "user") continue;
        if (is_meta_or_interrupted(line)) continue;
        const json* content = line_content(line);
        if (!content) continue;
        std::string text;
        if (content->is_string()) {
            text = content->get<std::string>();
        } else if (content->is_array()) {
            bool tool_result = false, first = true;
            for (const auto& block : *content) {
                if (!block.is_object()) continue;
                auto bt = block.find("type");
                if (bt == block.end() || !bt->is_string()) continue;
                // Tool results are sent back under the user role, so a line holding one is dropped
                // whole, even if it has text blocks too.
                if (*bt == "tool_result") tool_result = true;
                auto bx = block.find("text");
                if (*bt == "text" && bx != block.end() && bx->is_string()) {
                    if (!first) text += '\n';
                    text += bx->get<std::string>();
                    first = false;
                }
            }
            if (tool_result) continue;
        } else {
            continue;
        }
        std::string prompt = core::trim(command_text_of_message(core::trim(text)));
        if (prompt.empty() || prompt.starts_with("<local-command-stdout>")) continue;
        out.push_back({"human", std::move(prompt), line_timestamp(line), std::nullopt});
    }
    // Reversed before the cut, so the limit keeps the newest: p1, p2, p3 with a limit of 2 give
    // p3, p2.
    std::reverse(out.begin(), out.end());
    if (limit && out.size() > *limit) out.resize(*limit);
    return out;
}

}  // namespace tarnlex::transcripts::claude_sessions
