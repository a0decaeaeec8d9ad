#pragma once
// A transcript as an agent reads it: each message flattened into one short text item (tool calls
// and results folded to a tag), numbered, and served a page or a search at a time with every
// item cut to a character budget. The file is read line by line and only the items served are
// kept, so a transcript of hundreds of megabytes costs little memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::mcp_host {

struct TranscriptPageArgs {
    std::uint64_t page = 1;
    std::uint64_t page_size = 20;
    std::uint64_t max_chars = 1500;
    std::optional<std::string> grep;  // lower-cased; none when blank
};
// `page`, `pageSize`, `maxChars` and `grep` of a call's arguments, with their defaults and caps.
TranscriptPageArgs transcript_page_args(const nlohmann::json& args);

struct TranscriptItem {
    std::uint64_t i = 0;
    std::string role;
    std::string text;
};
// One transcript line flattened; none for a line that is no JSON object, has no message or no
// usable content, or is blank once flattened.
std::optional<TranscriptItem> flatten_transcript_line(std::string_view line);

struct TranscriptPage {
    std::uint64_t total = 0;
    std::uint64_t matched = 0;
    bool has_more = false;
    nlohmann::json items = nlohmann::json::array();  // {i, role, text}, texts cut
};

// Collects the page while lines are fed in file order.
class TranscriptPager {
public:
    explicit TranscriptPager(TranscriptPageArgs args) : args_(std::move(args)) {}
    void add_line(std::string_view line);
    TranscriptPage finish() &&;

private:
    TranscriptPageArgs args_;
    TranscriptPage page_;
};

// The page of the lines of a file. A missing file is an empty transcript; one that cannot be
// opened fails with "打开 JSONL 失败: <why>".
Fallible<TranscriptPage> transcript_page_of_file(const std::filesystem::path& file, const TranscriptPageArgs& args);
// The page of lines in memory.
TranscriptPage transcript_page(const std::vector<std::string_view>& lines, const TranscriptPageArgs& args);

// The keys a page adds to an answer: totalMessages, mode, page, pageSize, matched, hasMore,
// messages.
void put_page(nlohmann::json& answer, const TranscriptPage& page, const TranscriptPageArgs& args);

}  // namespace tarnlex::mcp_host
