#include "core/json_utils.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>

#include "core/files.h"
#include "core/json_patch.h"
#include "core/json_scan.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/say.h"

namespace fs = std::filesystem;

namespace tarnlex::core {
namespace {

constexpr std::string_view kJsonUtilsLogTarget = "tarnlex_lib::shared::json_utils";

// Copies the target to <name>.bak unless a backup is there: the first one holds the file as its
// owner had it before we ever wrote it, which a later write must not replace with our own result.
// The backup is owner-only whatever the target's mode: it may hold a key the live file no longer does.
Fallible<void> backup(const fs::path& target, const fs::path& bak) {
    std::error_code ec;
    if (fs::exists(bak, ec)) return {};
    auto content = read_file(target);
    if (!content) return std::unexpected(content.error().message());
    return write_file_atomic_with_mode(bak, *content, 0600);
}

// Finds the end of the first JSON value of text (an object or array), or an error text.
// Strings and escapes are skipped; nesting deeper than the limit is refused.
std::expected<std::size_t, std::string> first_container_end(std::string_view text, std::size_t start) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > limits::kJsonRepairMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::unexpected(std::string("EOF while parsing a value"));
}

}  // namespace

namespace {

template <typename Json>
typename Json::parse_error too_deep_error() {
    return Json::parse_error::create(
        101, 0, fmt::format("syntax error - nesting deeper than {} levels", limits::kJsonMaxDepth), nullptr);
}

// The library's own document builder with a nesting limit in front of it. Parsing itself keeps
// its stack on the heap; it is the later copies and dumps that recurse, so the limit is applied
// while the document is built.
template <typename Json>
class DepthLimitedDom {
public:
    DepthLimitedDom(Json& result, bool allow_exceptions) : dom_(result, allow_exceptions), throws_(allow_exceptions) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(typename Json::string_t& v) { return dom_.string(v); }
    bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
    bool key(typename Json::string_t& k) { return dom_.key(k); }
    bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        return dom_.parse_error(position, last_token, ex);
    }

private:
    bool deeper() {
        if (++depth_ <= limits::kJsonMaxDepth) return true;
        if (throws_) throw too_deep_error<Json>();
        return false;
    }
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool throws_;
    std::size_t depth_ = 0;
};

template <typename Json>
Json parse_limited(std::string_view text, bool allow_exceptions) {
    Json result;
    DepthLimitedDom<Json> sax(result, allow_exceptions);
    if (!Json::sax_parse(text, &sax)) return Json(Json::value_t::discarded);
    return result;
}

}  // namespace

std::string parse_error_without_text(const std::exception& error) {
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    if (!parse) {
        const auto* other = dynamic_cast<const nlohmann::json::exception*>(&error);
        return other ? core::say("core.json_error_code", "JSON 错误（代码 {code}）", {std::to_string(other->id)})
                     : core::say("core.json_error", "JSON 错误");
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <kind>; last read: '<text>'"
    std::string_view what = parse->what();
    std::string_view kind;
    if (auto colon = what.find(": "); colon != std::string_view::npos) {
        kind = what.substr(colon + 2);
        kind = kind.substr(0, kind.find("; last read:"));
    }
    // The parser's own words for the kind stay as they are, a value of the text.
    const std::string byte = std::to_string(parse->byte);
    if (parse->byte && !kind.empty())
        return core::say("core.json_syntax_at_kind", "第 {byte} 字节处 JSON 语法错误（{kind}）", {byte, kind});
    if (parse->byte) return core::say("core.json_syntax_at", "第 {byte} 字节处 JSON 语法错误", {byte});
    if (!kind.empty()) return core::say("core.json_syntax_kind", "JSON 语法错误（{kind}）", {kind});
    return core::say("core.json_syntax", "JSON 语法错误");
}

nlohmann::json parse_json(std::string_view text) {
    return parse_limited<nlohmann::json>(text, false);
}

nlohmann::json parse_json_or_throw(std::string_view text) {
    return parse_limited<nlohmann::json>(text, true);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
    return parse_limited<nlohmann::ordered_json>(text, false);
}

nlohmann::ordered_json parse_ordered_json_or_throw(std::string_view text) {
    return parse_limited<nlohmann::ordered_json>(text, true);
}

namespace {

template <typename Json>
std::string dump_any_json(const Json& value, int indent, JsonText text) {
    const bool ascii = text == JsonText::ascii;
    const auto on_invalid = text == JsonText::utf8_replaced ? Json::error_handler_t::replace
                                                            : Json::error_handler_t::strict;
    return value.dump(indent, ' ', ascii, on_invalid);
}

}  // namespace

std::string dump_json(const nlohmann::json& value, int indent, JsonText text) {
    return dump_any_json(value, indent, text);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent, JsonText text) {
    return dump_any_json(value, indent, text);
}

std::string_view json_short_escape(char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    // Written in place: short texts dense with escapes (an answer's indented JSON) cost a
    // bounds check per escape, not calls of the string's append.
    std::size_t at = out.size();
    // The room grows geometrically, but only the bytes asked for are filled: the text is cut back
    // to what was written at the end, so filling a spare half would clear that half again on
    // every text appended to a long answer.
    auto room = [&](std::size_t more) {
        const auto need = at + more;
        if (need <= out.size()) return;
        if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
        out.resize(need);
    };
    room(text.size() + 32);
    out[at++] = '"';
    for (;;) {
        // Long answers are nearly all plain text: whole runs of it at a time.
        const char* run_end = json_plain_end(p, end);
        const auto run = static_cast<std::size_t>(run_end - p);
        room(run + 16);  // the run, an escape of at most six bytes, the closing quote; or sixteen
        char* w = out.data() + at;
        // A short run is copied as sixteen bytes where the text has them: one move, no call.
        if (run <= 16 && end - p >= 16) std::memcpy(w, p, 16);
        else std::memcpy(w, p, run);
        at += run;
        if (run_end == end) break;
        const auto c = static_cast<unsigned char>(*run_end);
        p = run_end + 1;
        w = out.data() + at;
        if (const auto escape = json_short_escape(static_cast<char>(c)); !escape.empty()) {
            w[0] = escape[0];
            w[1] = escape[1];
            at += 2;
        } else {
            const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            std::memcpy(w, unicode, sizeof unicode);
            at += sizeof unicode;
        }
    }
    out[at++] = '"';
    out.resize(at);
}

nlohmann::json parse_json_or_throw(std::string_view text, std::optional<RepeatedKey>& repeated) {
    repeated.reset();
    std::vector<std::set<std::string>> open_objects;
    std::string top_key;
    auto track = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        // depth counts the containers around this one.
        if ((event == E::object_start || event == E::array_start) &&
            static_cast<std::size_t>(depth) >= limits::kJsonMaxDepth)
            throw too_deep_error<nlohmann::json>();
        if (event == E::object_start) {
            open_objects.emplace_back();
        } else if (event == E::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (depth == 1) top_key = key;
            if (!open_objects.back().insert(key).second && !repeated) repeated = RepeatedKey{key, top_key};
        }
        return true;
    };
    return nlohmann::json::parse(text, track);
}

namespace {
template <class Json>
Fallible<void> write_document_atomic(const fs::path& path, const Json& value, NewFileMode mode) {
    std::string text;
    try {
        text = json_text_over(path, value);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("sessions.export_unserialised", "序列化失败: {reason}", {e.what()}));
    }
    return write_text_atomic(path, text, mode);
}
}  // namespace

Fallible<void> write_json_atomic(const fs::path& path, const nlohmann::json& value, NewFileMode mode) {
    return write_document_atomic(path, value, mode);
}

Fallible<void> write_json_atomic(const fs::path& path, const nlohmann::ordered_json& value, NewFileMode mode) {
    return write_document_atomic(path, value, mode);
}

Fallible<void> write_text_atomic(const fs::path& path, std::string_view text, NewFileMode mode) {
    const fs::path dir = path.parent_path();
    const std::string name = path.filename().string();

    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A credential file is narrowed to its owner even when it was left wider before.
    const mode_t file_mode = target_file_mode(path, mode);
    if (exists) {
        fs::path bak = dir / (name + ".bak");
        if (auto b = backup(path, bak); !b)
            log::warn(kJsonUtilsLogTarget, "备份 {} → {} 失败: {}", path.string(), bak.string(), b.error());
    }
    return write_file_atomic_with_mode(path, text, file_mode);
}

RepairOutcome repair_trailing_garbage(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return RepairOutcome::Missing;
    auto read = read_file(path);
    if (!read) {
        log::warn(kJsonUtilsLogTarget, "自愈检测：读取 {} 失败: {}", path.string(), read.error().message());
        return RepairOutcome::Failed;
    }
    const std::string text = std::move(*read);
    if (nlohmann::json::accept(std::string_view(text))) return RepairOutcome::Healthy;

    auto start = text.find_first_not_of(" \t\r\n");
    nlohmann::json first;
    std::string parse_error;
    if (start == std::string::npos) {
        parse_error = "EOF while parsing a value";
    } else if (text[start] == '{' || text[start] == '[') {
        auto end = first_container_end(text, start);
        if (!end) parse_error = end.error();
        else {
            try {
                first = parse_json_or_throw(std::string_view(text).substr(start, *end - start));
            } catch (const nlohmann::json::exception& e) {
                parse_error = e.what();
            }
        }
    } else {
        std::istringstream scalar(text.substr(start));
        try {
            scalar >> first;
        } catch (const nlohmann::json::exception& e) {
            parse_error = e.what();
        }
    }
    if (!parse_error.empty()) {
        log::error(kJsonUtilsLogTarget, "自愈检测：{} 损坏且首个 JSON 值即无法解析，保持原样不动: {}", path.string(), parse_error);
        return RepairOutcome::Failed;
    }
    if (!first.is_object() || first.empty()) {
        log::error(kJsonUtilsLogTarget, "自愈检测：{} 首个完整 JSON 值不是非空对象，拒绝自动修复以防误伤", path.string());
        return RepairOutcome::Failed;
    }
    if (auto w = write_json_atomic(path, first); !w) {
        log::error(kJsonUtilsLogTarget, "自愈失败：{} 写回出错: {}", path.string(), w.error());
        return RepairOutcome::Failed;
    }
    log::warn(kJsonUtilsLogTarget, "自愈成功：{} 检测到尾部垃圾，已截断为首个完整对象并原子写回（旧文件已备份到 .bak）", path.string());
    return RepairOutcome::Repaired;
}

}  // namespace tarnlex::core
