// Transcript lines as another tool wrote them: the line helpers, the chain index and the whole
// analysis over a file of them. Nothing may crash, hang or read outside the input.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/json_utils.h"
#include "transcripts/analysis.h"
#include "transcripts/chain_index.h"
#include "transcripts/line_text.h"

namespace cs = tarnlex::transcripts::claude_sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (auto line : lines) {
        (void)cs::read_line_head(line);
        const auto doc = tarnlex::core::parse_json(line);
        if (!doc.is_object()) continue;
        (void)cs::line_type(doc);
        (void)cs::line_timestamp(doc);
        (void)cs::message_text(doc);
        (void)cs::has_tool_result_block(doc);
        (void)cs::is_meta_or_interrupted(doc);
        if (const auto* content = cs::line_content(doc)) {
            (void)cs::content_blocks(*content);
            (void)cs::content_to_text(*content);
        }
        (void)tarnlex::core::dump_json(doc, 2, tarnlex::core::JsonText::utf8_replaced);
    }
    const auto index = cs::collect_chain_index(lines);
    (void)cs::active_branch_uuids(index);

    // The analysis reads a file: one in memory, reached through its descriptor's path, which goes
    // with the process however it ends (a file per process in the temporary folder would stay).
    static const int fd = ::memfd_create("fuzz-transcript", MFD_CLOEXEC);
    static const auto file = std::filesystem::path("/proc/self/fd") / std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const auto n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    (void)tarnlex::transcripts::claude_session_analysis::analyze_session(file);
    return 0;
}
