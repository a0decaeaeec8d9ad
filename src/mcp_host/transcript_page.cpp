#include "mcp_host/transcript_page.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "core/json_scan.h"
#include "core/record_json.h"
#include "core/text.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxPageSize = 100;
constexpr std::uint64_t kMinChars = 100;
constexpr std::uint64_t kMaxChars = 8000;
constexpr std::string_view kCutMark = "…[已截断]";
// Lines are read in blocks of this size; a longer line grows the buffer.
constexpr std::size_t kReadBlock = 1 << 20;

// Reads only what flattening needs of one line (the line's "type", and of "message" its "role"
// and "content" with each block's "type", "text" and "name") without building the value: a tool
// result's text is parsed past, never kept. A later repeated key wins, as when the line is read
// whole.
class FlattenSax : public nlohmann::json_sax<json> {
public:
    std::optional<TranscriptItem> item() const {
        if (!has_message_ || !message_object_) return std::nullopt;
        std::string role = role_ ? *role_ : type_ ? *type_ : "unknown";
        std::string text;
        if (content_ == Content::text) {
            text = content_text_;
        } else if (content_ == Content::blocks) {
            bool first = true;
            for (const auto& block : blocks_) {
                std::string piece;
                if (!block.type) continue;
                if (*block.type == "text") {
                    if (!block.text) continue;
                    piece = *block.text;
                } else if (*block.type == "tool_use") {
                    piece = fmt::format("[调用工具 {}]", block.name.value_or("?"));
                } else if (*block.type == "tool_result") {
                    piece = "[工具结果]";
                } else {
                    continue;
                }
                if (!first) text += '\n';
                text += piece;
                first = false;
            }
        } else {
            return std::nullopt;
        }
        text = core::trim_unicode(text);
        if (text.empty()) return std::nullopt;
        return TranscriptItem{0, std::move(role), std::move(text)};
    }
    bool root_object() const { return root_object_; }
    // Whether a string here (a value, or a key of the current object) is looked at; all others
    // are only checked, never decoded.
    bool reads_strings() const { return !stack_.empty() && stack_.back() != Level::other && stack_.back() != Level::content; }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    bool key(string_t& value) override {
        // Only the keys of the few objects looked into matter.
        if (!stack_.empty() && stack_.back() != Level::other) key_ = std::move(value);
        return true;
    }
    bool start_object(std::size_t) override {
        Level level = Level::other;
        if (stack_.empty()) {
            level = Level::root;
            root_object_ = true;
        } else if (stack_.back() == Level::root && key_ == "message") {
            level = Level::message;
            has_message_ = true;
            message_object_ = true;
            role_.reset();
            content_ = Content::none;
        } else if (stack_.back() == Level::message && key_ == "content") {
            content_ = Content::other;
        } else if (stack_.back() == Level::content) {
            level = Level::block;
            block_ = Block{};
        }
        stack_.push_back(level);
        key_.clear();
        return true;
    }
    bool end_object() override {
        if (stack_.back() == Level::block) blocks_.push_back(std::move(block_));
        stack_.pop_back();
        restore_key();
        return true;
    }
    bool start_array(std::size_t) override {
        Level level = Level::other;
        if (!stack_.empty() && stack_.back() == Level::root && key_ == "message") {
            has_message_ = true;
            message_object_ = false;
        } else if (!stack_.empty() && stack_.back() == Level::message && key_ == "content") {
            level = Level::content;
            content_ = Content::blocks;
            blocks_.clear();
        }
        stack_.push_back(level);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        restore_key();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Level { root, message, content, block, other };
    enum class Content { none, text, blocks, other };
    struct Block {
        std::optional<std::string> type, text, name;
    };

    // A key belongs to the object it was read in; after a nested value the key is spent.
    void restore_key() { key_.clear(); }

    bool scalar(std::string* text) {
        if (stack_.empty()) return true;  // a bare scalar line: no object
        switch (stack_.back()) {
            case Level::root:
                if (key_ == "type") type_ = text ? std::optional<std::string>(*text) : std::nullopt;
                if (key_ == "message") {
                    has_message_ = true;
                    message_object_ = false;
                }
                break;
            case Level::message:
                if (key_ == "role") role_ = text ? std::optional<std::string>(*text) : std::nullopt;
                if (key_ == "content") {
                    content_ = text ? Content::text : Content::other;
                    if (text) content_text_ = std::move(*text);
                }
                break;
            case Level::block:
                if (key_ == "type") block_.type = text ? std::optional<std::string>(*text) : std::nullopt;
                if (key_ == "text") block_.text = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
                if (key_ == "name") block_.name = text ? std::optional<std::string>(*text) : std::nullopt;
                break;
            default: break;
        }
        return true;
    }

    std::vector<Level> stack_;
    std::string key_;
    bool root_object_ = false;
    std::optional<std::string> type_;
    bool has_message_ = false;
    bool message_object_ = false;
    std::optional<std::string> role_;
    Content content_ = Content::none;
    std::string content_text_;
    std::vector<Block> blocks_;
    Block block_;
};

// a * b, or the largest value when it does not fit: a page far past the end is simply empty.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// The flattening handler behind the one strict scan of the core: the scan reports the line's
// shape and, where the handler looks (`reads_strings`), decodes keys and strings; every other
// string is checked in bulk and never decoded, so a tool result of megabytes costs a scan, not a
// copy. Nesting past the scan's depth hands the line to nlohmann's reader, which has no limit.
struct FlattenPicker {
    enum class Slot : std::uint8_t { None, Top };
    static constexpr int kMaxDepth = 512;
    static constexpr bool kCheckUtf8 = true;
    FlattenSax& sax;
    std::string scratch;
    bool kept = false;

    bool member(Slot, std::string_view key, Slot& child, unsigned&) {
        if (sax.reads_strings()) {
            scratch.assign(key);
            sax.key(scratch);
        }
        child = Slot::None;
        return true;
    }
    Slot element(Slot, bool) const { return Slot::None; }
    std::string* text(Slot) {
        kept = sax.reads_strings();
        scratch.clear();
        return kept ? &scratch : nullptr;
    }
    void count(Slot, std::uint64_t) {}
    void begin(Slot, core::JsonKind kind) {
        if (kind == core::JsonKind::Object) sax.start_object(std::size_t(-1));
        else sax.start_array(std::size_t(-1));
    }
    void end(Slot, core::JsonKind kind) {
        if (kind == core::JsonKind::Object) sax.end_object();
        else sax.end_array();
    }
    void scalar(Slot, core::JsonKind kind) {
        if (kind == core::JsonKind::String && kept) sax.string(scratch);
        else sax.null();
    }
};

std::string cut_text(std::string text, std::uint64_t max_chars) {
    auto prefix = core::utf8_prefix(text, max_chars);
    if (prefix.size() == text.size()) return text;
    std::string cut(prefix);
    cut += kCutMark;
    return cut;
}

}  // namespace

TranscriptPageArgs transcript_page_args(const json& args) {
    TranscriptPageArgs out;
    if (auto page = count_arg(args, "page")) out.page = std::max<std::uint64_t>(*page, 1);
    if (auto size = count_arg(args, "pageSize")) out.page_size = std::clamp<std::uint64_t>(*size, 1, kMaxPageSize);
    if (auto chars = count_arg(args, "maxChars")) out.max_chars = std::clamp(*chars, kMinChars, kMaxChars);
    if (auto grep = text_arg(args, "grep"); grep && !core::trim_unicode(*grep).empty()) out.grep = core::unicode_lower(*grep);
    return out;
}

std::optional<TranscriptItem> flatten_transcript_line(std::string_view line) {
    // Blank lines and lines that cannot start an object are passed over before any parsing.
    auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || line[start] != '{') return std::nullopt;
    FlattenSax sax;
    FlattenPicker picker{sax};
    switch (core::scan_json(line, picker)) {
        case core::JsonScan::Picked: return sax.item();
        case core::JsonScan::NotAnObject: return std::nullopt;
        case core::JsonScan::NeedsFullParse: break;
    }
    FlattenSax deep;
    if (!json::sax_parse(line.begin(), line.end(), &deep, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
    return deep.item();
}

void TranscriptPager::add_line(std::string_view line) {
    auto item = flatten_transcript_line(line);
    if (!item) return;
    const std::uint64_t i = page_.total++;
    if (args_.grep) {
        if (core::unicode_lower(item->text).find(*args_.grep) == std::string::npos) return;
    } else {
        // The page's items only: those before it and after it are counted, not kept.
        const std::uint64_t skip = saturating_product(args_.page_size, args_.page - 1);
        if (i < skip || i - skip >= args_.page_size) return;
    }
    ++page_.matched;
    page_.items.push_back({{"i", i}, {"role", std::move(item->role)}, {"text", cut_text(std::move(item->text), args_.max_chars)}});
}

TranscriptPage TranscriptPager::finish() && {
    page_.has_more = !args_.grep && saturating_product(args_.page, args_.page_size) < page_.total;
    return std::move(page_);
}

TranscriptPage transcript_page(const std::vector<std::string_view>& lines, const TranscriptPageArgs& args) {
    TranscriptPager pager(args);
    for (auto line : lines) pager.add_line(line);
    return std::move(pager).finish();
}

Fallible<TranscriptPage> transcript_page_of_file(const std::filesystem::path& file, const TranscriptPageArgs& args) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) {
        if (errno == ENOENT) return TranscriptPager(args).finish();
        return std::unexpected(fmt::format("打开 JSONL 失败: {}", std::strerror(errno)));
    }
    TranscriptPager pager(args);
    std::string buffer;
    std::size_t begin = 0;  // start of the unfinished line in the buffer
    for (;;) {
        if (begin > 0) {
            buffer.erase(0, begin);
            begin = 0;
        }
        const std::size_t old = buffer.size();
        buffer.resize(old + kReadBlock);
        const std::size_t got = std::fread(buffer.data() + old, 1, kReadBlock, in.get());
        buffer.resize(old + got);
        if (got == 0) {
            if (std::ferror(in.get())) return std::unexpected(fmt::format("读取 JSONL 失败: {}", std::strerror(errno)));
            if (!buffer.empty()) pager.add_line(buffer);
            break;
        }
        // Whole lines of what is there; the search for the next break starts where this read began.
        std::size_t scan = old;
        for (;;) {
            const void* found = std::memchr(buffer.data() + scan, '\n', buffer.size() - scan);
            if (found == nullptr) break;
            const std::size_t end = static_cast<const char*>(found) - buffer.data();
            pager.add_line(std::string_view(buffer).substr(begin, end - begin));
            begin = end + 1;
            scan = begin;
        }
    }
    return std::move(pager).finish();
}

namespace {

// The page's members of a transcript tool's answer, beside the members that say whose it is.
struct PageMembers {
    std::uint64_t total_messages = 0;
    std::string mode;
    std::uint64_t page = 0;
    std::uint64_t page_size = 0;
    std::uint64_t matched = 0;
    bool has_more = false;
    json messages;
};
constexpr auto fields_of(const PageMembers*) {
    using P = PageMembers;
    using core::field;
    return std::tuple{field("totalMessages", &P::total_messages), field("mode", &P::mode),
                      field("page", &P::page),        field("pageSize", &P::page_size),
                      field("matched", &P::matched),  field("hasMore", &P::has_more),
                      field("messages", &P::messages)};
}

}  // namespace

void put_page(json& answer, const TranscriptPage& page, const TranscriptPageArgs& args) {
    answer.update(core::json_value<json>(PageMembers{page.total, args.grep ? "grep" : "page", args.page, args.page_size,
                                                     page.matched, page.has_more, page.items}));
}

}  // namespace tarnlex::mcp_host
