/*
 * Takes an attachment from a phone's request body to a file on disk, and later clears old ones.
 * receive_upload first runs a strict scan that views the base64 in place and builds a JSON
 * document only when the scan gives up. Both ways end in store_upload, which checks, writes,
 * audits, logs and announces in that order. The content stays a view throughout, so the body,
 * document or picker behind it has to outlive that call. cleanup_old_uploads walks the same day
 * folders on its own.
 */
#include "phone/uploads.h"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_scan.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "ipc/events.h"
#include "phone/audit.h"
#include "phone/limits.h"

namespace tarnlex::phone {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUploadLogTarget = "tarnlex_lib::remote::upload";
constexpr std::string_view kUploadsFolder = "mobile-uploads";
// "HHMMSS-xxxxxxxx-" before the safe name.
constexpr std::size_t kStoredPrefixBytes = 16;

bool safe_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string safe_upload_name(std::string_view filename) {
    const std::string trimmed = core::trim_unicode(filename);
    std::string out;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(trimmed[i]);
        if ((c & 0xC0) == 0x80) continue;  // a character's continuation bytes: one "_" for all of it
        // The lead byte of a multi-byte character falls here and becomes the underscore: "é.txt"
        // starts with C3 A9, so C3 gives "_", A9 was skipped above, and the result is "_.txt".
        out.push_back(c < 0x80 && safe_char(c) ? static_cast<char>(c) : '_');
    }
    // An empty name ends here too, because the search finds nothing in empty text.
    if (out.find_first_not_of('_') == std::string::npos) return "file";
    const std::size_t room = limits::kNameMaxBytes - kStoredPrefixBytes;
    if (out.size() <= room) return out;
    // Too long for the file system: the stem is cut, an extension that fits is kept.
    const auto dot = out.rfind('.');
    // A name whose only dot comes first, such as ".profile", has no extension here. Requiring the
    // extension to be shorter than half the room leaves a stem in every case: with a room of 20, a
    // 30-byte name ending in ".jpeg" keeps 15 bytes of stem and the 5 of the extension. The text
    // is pure ASCII by now, so the cut cannot split a character.
    std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot < room / 2 ? out.substr(dot) : std::string();
    return out.substr(0, room - ext.size()) + ext;
}

namespace {

enum class UploadSlot { None, Top, Filename, Mime, Content };

// The three members of an upload read by the strict scan, the content viewed in place in the
// body: its 16 MiB of base64 are neither copied nor made into a document. What the scan does not
// follow as plainly (a nested or repeated key, a number, a missing member or one of another type)
// is left to the document, whose refusals are the extractor's own.
class UploadPicker {
public:
    using Slot = UploadSlot;
    static constexpr bool kCheckUtf8 = true;

    std::string filename, mime;
    std::string_view content;

    // True only when all three members were seen as strings (1 + 2 + 4 = 7) and nothing declined
    // the scan. One missing member leaves its bit clear and sends the request to the document
    // path.
    bool complete() const { return !declined_ && strings_ == (bit(Slot::Filename) | bit(Slot::Mime) | bit(Slot::Content)); }

    // Maps a key of the top object to its slot. Unrelated keys get Slot::None, whose bit is 0, and
    // are remembered so that a repeated one returns false; keys of a nested object return false at
    // once.
    bool member(Slot object, std::string_view key, Slot& child, unsigned& seen_bit) {
        if (object != Slot::Top) return false;
        child = key == "filename" ? Slot::Filename : key == "mime" ? Slot::Mime : key == "content_base64" ? Slot::Content : Slot::None;
        seen_bit = bit(child);
        if (child != Slot::None) return true;
        if (std::find(other_keys_.begin(), other_keys_.end(), key) != other_keys_.end()) return false;
        other_keys_.emplace_back(key);
        return true;
    }
    Slot element(Slot, bool) { return Slot::None; }
    std::string* text(Slot s) {
        switch (s) {
            case Slot::Filename: return &filename;
            case Slot::Mime: return &mime;
            case Slot::Content: return &escaped_content_;
            default: return nullptr;
        }
    }
    std::string_view* view(Slot s) { return s == Slot::Content ? &content : nullptr; }
    void count(Slot, std::uint64_t) {}
    // Declines whatever slot the number is in, even under an unrelated key, unlike begin and
    // scalar, which look at the slot first.
    void number(Slot, std::string_view) { declined_ = true; }
    // An object or array declines only as the value of a wanted member. The top object itself has
    // bit 0 and passes.
    void begin(Slot s, core::JsonKind) {
        if (bit(s)) declined_ = true;
    }
    void scalar(Slot s, core::JsonKind kind) {
        if (kind == core::JsonKind::String) strings_ |= bit(s);
        else if (bit(s)) declined_ = true;
    }

private:
    static unsigned bit(Slot s) {
        switch (s) {
            case Slot::Filename: return 1;
            case Slot::Mime: return 2;
            case Slot::Content: return 4;
            default: return 0;
        }
    }
    std::vector<std::string> other_keys_;
    std::string escaped_content_;  // only when the content holds an escape
    unsigned strings_ = 0;
    bool declined_ = false;
};

// Checks, stores and announces an upload whose body was read. The content is checked whole
// first, then decoded piece by piece straight into the file.
http::ServerReply store_upload(const PhoneRequest& request, const std::string& filename, const std::string& mime,
                               std::string_view content) {
    if (content.empty()) return error_json(400, "content_base64 不能为空");
    if (filename.empty()) return error_json(400, "filename 不能为空");
    // Computed from the text without decoding it into memory, so malformed or oversized content is
    // refused before a folder or file is made. Four characters stand for three bytes: "TWFu" gives
    // 3.
    auto size = core::base64::decoded_size(content);
    if (!size) return error_json(400, "base64 解码失败: " + size.error());
    if (*size > limits::kUploadMaxBytes) return error_json(413, "文件超过 12 MB 上限");
    const auto& s = request.ctx.services;
    if (s.data_dir.empty()) return error_json(500, "无法解析 app_data_dir: 数据目录未设置");
    // Read once, so the day folder and the time in the stored name belong to the same moment even
    // when the upload crosses midnight.
    const std::time_t now = std::time(nullptr);
    const fs::path day = s.data_dir / kUploadsFolder / core::local_time_text(now, "%Y%m%d");
    std::error_code ec;
    fs::create_directories(day, ec);
    if (ec) return error_json(500, "创建目录失败: " + ec.message());
    auto uuid = core::new_uuid_v4();
    if (!uuid) return error_json(500, "写入文件失败: " + uuid.error().display());
    const std::string stored = fmt::format("{}-{}-{}", core::local_time_text(now, "%H%M%S"), uuid->substr(0, 8), safe_upload_name(filename));
    const fs::path path = day / stored;
    // The lambda copies only the view; the decoded bytes go to the file in pieces and are not
    // gathered in one buffer. Audit, log and event come after this succeeds, so an upload that
    // failed to write is not announced.
    auto written = core::write_file_pieces_atomic(path, [content](const auto& put) { core::base64::decode_pieces(content, put); });
    if (!written) return error_json(500, "写入文件失败: " + written.error());
    const std::string path_text = core::lossy_utf8(path.string());
    write_audit(s.db.get(), {request.ip, "upload", stored, "ok", fmt::format("{} bytes · {}", *size, mime), std::nullopt});
    core::log::info(kUploadLogTarget, "[remote-upload] 收到 {} ({} bytes) → {}", filename, *size, path_text);
    ipc::emit("mobile-attachment-received", nlohmann::json{{"path", path_text},
                                                           {"filename", stored},
                                                           {"original", filename},
                                                           {"mime", mime},
                                                           {"size", *size},
                                                           {"timestamp", core::local_rfc3339_now()}});
    return record_json(200, nlohmann::ordered_json{{"path", path_text}, {"filename", stored}, {"size", *size}});
}

}  // namespace

http::ServerReply receive_upload(const PhoneRequest& request) {
    if (auto typed = json_content_type(request.http); !typed) return typed.error();
    UploadPicker picked;
    // Both tests are needed: the scan can finish although a member was missing or had the wrong
    // type, and only complete() tells. The picker lives until store_upload returns, which keeps
    // its strings valid.
    if (core::scan_json(request.http.body, picked) == core::JsonScan::Picked && picked.complete())
        return store_upload(request, picked.filename, picked.mime, picked.content);
    // The document reads what the scan left, with the extractor's refusals.
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto filename = string_member(*body, "filename");
    if (!filename) return filename.error();
    auto mime = string_member(*body, "mime");
    if (!mime) return mime.error();
    // A reference into the document, so the large base64 string is not copied; body stays in scope
    // until the reply is made.
    auto content = string_member_ref(*body, "content_base64");
    if (!content) return content.error();
    return store_upload(request, *filename, *mime, **content);
}

CleanupCount cleanup_old_uploads(const fs::path& data_dir, std::time_t now) {
    CleanupCount count;
    const fs::path root = data_dir / kUploadsFolder;
    std::error_code ec;
    if (data_dir.empty() || !fs::is_directory(root, ec)) return count;
    const auto keep = std::chrono::duration_cast<std::chrono::seconds>(limits::kUploadKeep).count();
    // Clamped at 0 so that a clock near the epoch cannot give a negative cutoff. Seven days are
    // 604800 seconds: with now at 1000000 the cutoff is 395200, and a file modified at exactly
    // 395200 is kept while one at 395199 goes.
    const std::time_t cutoff = now > keep ? now - keep : 0;
    fs::directory_iterator days(root, ec);
    if (ec) return count;
    for (const auto& day : days) {
        // is_directory follows links, so the link test is what keeps the clean-up from deleting
        // files in a folder elsewhere that is merely linked here.
        if (!day.is_directory(ec) || day.is_symlink(ec)) continue;
        fs::directory_iterator files(day.path(), ec);
        if (ec) continue;
        for (const auto& file : files) {
            struct stat st {};
            // lstat judges a link by its own age, and unlink then removes the link, not its
            // target. Subfolders are passed over, so a day folder holding one is not empty and
            // stays.
            if (::lstat(file.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_mtime >= cutoff) continue;
            if (::unlink(file.path().c_str()) == 0) ++count.files;
        }
        // rmdir refuses a folder that has entries, so a file stored after the emptiness check
        // keeps its folder, which is then not counted.
        if (fs::is_empty(day.path(), ec) && !ec && ::rmdir(day.path().c_str()) == 0) ++count.folders;
    }
    if (count.files + count.folders > 0)
        core::log::info(kUploadLogTarget, "[mobile-uploads] 清理完成：删除 {} 个文件 + {} 个空目录", count.files, count.folders);
    return count;
}

}  // namespace tarnlex::phone
