#include "diagnostics/bundle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "core/say.h"
#include "core/text.h"
#include "diagnostics/limits.h"
#include "diagnostics/redact.h"

namespace tarnlex::diagnostics {
namespace fs = std::filesystem;
namespace {

// One log read in pieces at archive time; each piece ends at a line end so a secret is never
// split between two redactions.
struct LogStream {
    int fd = -1;
    std::string carry;   // read, not yet redacted (an unfinished line)
    std::string ready;   // redacted, not yet handed out
    std::size_t ready_at = 0;
    bool eof = false;
    zip_error_t error{};
    ~LogStream() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&error);
    }
};

void refill(LogStream& s, std::size_t want) {
    static thread_local std::vector<char> buf(limits::kBundleChunkBytes);
    while (s.ready.size() - s.ready_at < want && !s.eof) {
        ssize_t n = ::read(s.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s.eof = true;
            s.ready.erase(0, s.ready_at);
            s.ready_at = 0;
            s.ready += redact_secrets(s.carry);
            s.carry.clear();
            return;
        }
        s.carry.append(buf.data(), static_cast<std::size_t>(n));
        auto cut = s.carry.rfind('\n');
        // A line longer than a piece is redacted as it stands rather than held without end.
        if (cut == std::string::npos && s.carry.size() < 4 * limits::kBundleChunkBytes) continue;
        cut = cut == std::string::npos ? s.carry.size() : cut + 1;
        s.ready.erase(0, s.ready_at);
        s.ready_at = 0;
        s.ready += redact_secrets(std::string_view(s.carry).substr(0, cut));
        s.carry.erase(0, cut);
    }
}

zip_int64_t log_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<LogStream*>(user);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        if (::lseek(s->fd, 0, SEEK_SET) < 0) {
            zip_error_set(&s->error, ZIP_ER_READ, errno);
            return -1;
        }
        s->carry.clear();
        s->ready.clear();
        s->ready_at = 0;
        s->eof = false;
        return 0;
    case ZIP_SOURCE_READ: {
        refill(*s, len);
        std::size_t n = std::min<std::size_t>(len, s->ready.size() - s->ready_at);
        std::memcpy(data, s->ready.data() + s->ready_at, n);
        s->ready_at += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string archive_error(zip_t* za) { return zip_strerror(za); }

// libzip removes an archive without members; the bundle is still a valid, empty ZIP.
Fallible<void> write_empty_archive(const fs::path& path) {
    static constexpr unsigned char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(core::say("diagnostics.zip_unfinished", "完成压缩包失败: {reason}", {std::strerror(errno)}));
    bool ok = ::write(fd, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory) == sizeof kEndOfCentralDirectory;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return std::unexpected(core::say("diagnostics.zip_unfinished", "完成压缩包失败: {reason}", {std::strerror(errno)}));
    return {};
}

}  // namespace

Fallible<std::uint32_t> export_diagnostic_bundle(const fs::path& save_path, const std::optional<std::string>& report,
                                                 const fs::path& log_dir) {
    // Created first, so a missing folder or a folder without rights is told at once.
    int probe = ::open(save_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (probe < 0) return std::unexpected(core::say("diagnostics.zip_uncreated", "创建压缩包失败: {reason}", {std::strerror(errno)}));
    ::close(probe);
    int err = 0;
    zip_t* za = zip_open(save_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return std::unexpected(core::say("diagnostics.zip_uncreated", "创建压缩包失败: {reason}", {text}));
    }
    std::uint32_t count = 0;
    std::string report_text;  // lives until the archive is closed
    if (report && !core::trim(*report).empty()) {
        report_text = redact_secrets(*report);
        zip_source_t* src = zip_source_buffer(za, report_text.data(), report_text.size(), 0);
        if (!src || zip_file_add(za, std::string(kReportEntry).c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            if (src) zip_source_free(src);
            std::string text = archive_error(za);
            zip_discard(za);
            return std::unexpected(core::say("diagnostics.report_unwritten", "写入报告失败: {reason}", {text}));
        }
        count = 1;
    }
    std::error_code ec;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        if (entry.path().extension() != ".log" || !entry.is_regular_file(type_ec)) continue;
        auto stream = std::make_unique<LogStream>();
        zip_error_init(&stream->error);
        stream->fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (stream->fd < 0) continue;
        zip_error_t create_error;
        zip_error_init(&create_error);
        zip_source_t* src = zip_source_function_create(log_callback, stream.get(), &create_error);
        zip_error_fini(&create_error);
        if (!src) continue;
        stream.release();  // the source owns it now (ZIP_SOURCE_FREE)
        const zip_int64_t index = zip_file_add(za, entry.path().filename().c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, limits::kBundleDeflateLevel) < 0) {
            if (index < 0) zip_source_free(src);
            std::string text = archive_error(za);
            zip_discard(za);
            return std::unexpected(core::say("diagnostics.log_unwritten", "写入日志失败: {reason}", {text}));
        }
        ++count;
    }
    if (count == 0) {
        zip_discard(za);
        TRY(write_empty_archive(save_path));
        return 0u;
    }
    if (zip_close(za) < 0) {
        std::string text = archive_error(za);
        zip_discard(za);
        return std::unexpected(core::say("diagnostics.zip_unfinished", "完成压缩包失败: {reason}", {text}));
    }
    return count;
}

}  // namespace tarnlex::diagnostics
