#include "phone/uploads.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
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
        out.push_back(c < 0x80 && safe_char(c) ? static_cast<char>(c) : '_');
    }
    if (out.find_first_not_of('_') == std::string::npos) return "file";
    const std::size_t room = limits::kNameMaxBytes - kStoredPrefixBytes;
    if (out.size() <= room) return out;
    // Too long for the file system: the stem is cut, an extension that fits is kept.
    const auto dot = out.rfind('.');
    std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot < room / 2 ? out.substr(dot) : std::string();
    return out.substr(0, room - ext.size()) + ext;
}

http::ServerReply receive_upload(const PhoneRequest& request) {
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto filename = string_member(*body, "filename");
    if (!filename) return filename.error();
    auto mime = string_member(*body, "mime");
    if (!mime) return mime.error();
    auto content = string_member_ref(*body, "content_base64");  // up to 16 MiB: read in place
    if (!content) return content.error();
    if ((*content)->empty()) return error_json(400, "content_base64 不能为空");
    if (filename->empty()) return error_json(400, "filename 不能为空");
    auto bytes = core::base64::decode(**content);
    if (!bytes) return error_json(400, "base64 解码失败: " + bytes.error());
    if (bytes->size() > limits::kUploadMaxBytes) return error_json(413, "文件超过 12 MB 上限");
    const auto& s = request.ctx.services;
    if (s.data_dir.empty()) return error_json(500, "无法解析 app_data_dir: 数据目录未设置");
    const std::time_t now = std::time(nullptr);
    const fs::path day = s.data_dir / kUploadsFolder / core::local_time_text(now, "%Y%m%d");
    std::error_code ec;
    fs::create_directories(day, ec);
    if (ec) return error_json(500, "创建目录失败: " + ec.message());
    auto uuid = core::new_uuid_v4();
    if (!uuid) return error_json(500, "写入文件失败: " + uuid.error().display());
    const std::string stored = fmt::format("{}-{}-{}", core::local_time_text(now, "%H%M%S"), uuid->substr(0, 8), safe_upload_name(*filename));
    const fs::path path = day / stored;
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = core::write_file_atomic(path, data); !written) return error_json(500, "写入文件失败: " + written.error());
    const std::string path_text = core::lossy_utf8(path.string());
    write_audit(s.db.get(), {request.ip, "upload", stored, "ok", fmt::format("{} bytes · {}", data.size(), *mime), std::nullopt});
    core::log::info(kUploadLogTarget, "[remote-upload] 收到 {} ({} bytes) → {}", *filename, data.size(), path_text);
    ipc::emit("mobile-attachment-received", nlohmann::json{{"path", path_text},
                                                           {"filename", stored},
                                                           {"original", *filename},
                                                           {"mime", *mime},
                                                           {"size", data.size()},
                                                           {"timestamp", core::local_rfc3339_now()}});
    return record_json(200, nlohmann::ordered_json{{"path", path_text}, {"filename", stored}, {"size", data.size()}});
}

CleanupCount cleanup_old_uploads(const fs::path& data_dir, std::time_t now) {
    CleanupCount count;
    const fs::path root = data_dir / kUploadsFolder;
    std::error_code ec;
    if (data_dir.empty() || !fs::is_directory(root, ec)) return count;
    const auto keep = std::chrono::duration_cast<std::chrono::seconds>(limits::kUploadKeep).count();
    const std::time_t cutoff = now > keep ? now - keep : 0;
    fs::directory_iterator days(root, ec);
    if (ec) return count;
    for (const auto& day : days) {
        if (!day.is_directory(ec) || day.is_symlink(ec)) continue;
        fs::directory_iterator files(day.path(), ec);
        if (ec) continue;
        for (const auto& file : files) {
            struct stat st {};
            if (::lstat(file.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_mtime >= cutoff) continue;
            if (::unlink(file.path().c_str()) == 0) ++count.files;
        }
        if (fs::is_empty(day.path(), ec) && !ec && ::rmdir(day.path().c_str()) == 0) ++count.folders;
    }
    if (count.files + count.folders > 0)
        core::log::info(kUploadLogTarget, "[mobile-uploads] 清理完成：删除 {} 个文件 + {} 个空目录", count.files, count.folders);
    return count;
}

}  // namespace tarnlex::phone
