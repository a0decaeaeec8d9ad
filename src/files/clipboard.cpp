/*
 * Moves text and pictures between the display's clipboard and callers on other threads, and keeps
 * pasted pictures as temporary files. Reads and writes go through ask_main, which posts the work
 * to the main thread and blocks the caller until an answer or the deadline. get_text, get_image
 * and set_clipboard build on it and turn each outcome into a LayerError, whose kind decides
 * whether the public functions stay silent, log, or return a message. Text writes also leave a
 * record that read_clipboard_text_for_paste can fall back on. Picture reads and saves end in
 * publish_clipboard_file, and cleanup_clipboard_images later deletes such files by name and
 * folder.
 */
#include "files/clipboard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "files/image_codec.h"
#include "files/limits.h"
#include "files/local_files.h"
#include "platform/clipboard.h"
#include "platform/main_loop.h"

namespace fs = std::filesystem;

namespace tarnlex::files {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kClipboardLogTarget = "tarnlex_lib::commands::clipboard";

// The kind steers the callers: NotAvailable means nothing usable was offered, Occupied means the
// deadline passed without an answer, and NotSupported means the display is not ready. Conversion
// comes from a picture that would not decode.
enum class LayerFailure { NotAvailable, NotSupported, Occupied, Conversion, Other };
struct LayerError {
    LayerFailure kind;
    // Shown by text() for Other alone; the remaining kinds have fixed sentences, so a decoder's
    // reason stored with Conversion does not appear there.
    std::string description;
    std::string text() const {
        switch (kind) {
            case LayerFailure::NotAvailable:
                return "The clipboard contents were not available in the requested format or the clipboard is empty.";
            case LayerFailure::NotSupported:
                return "The selected clipboard is not supported with the current system configuration.";
            case LayerFailure::Occupied: return "The native clipboard is not accessible due to being held by another party.";
            case LayerFailure::Conversion:
                return "The image or the text that was about the be transferred to/from the clipboard could not be converted to "
                       "the appropriate format.";
            case LayerFailure::Other: break;
        }
        return "Unknown error while interacting with the clipboard: " + description;
    }
};
template <class T>
using Layer = std::expected<T, LayerError>;

// One clipboard attempt at a time in this process.
std::mutex& clipboard_lock() {
    static std::mutex m;
    return m;
}

// What write_clipboard_text last confirmed on the clipboard. Its mutex is separate from
// clipboard_lock, so looking at the record does not wait for a clipboard request in progress.
struct LastWrittenText {
    std::mutex mutex;
    // None until a write has been read back unchanged, and again after a write that could not be
    // confirmed.
    std::optional<std::string> text;
    Clock::time_point written_at{};
    bool owner = false;
    // The value of foreign_changes() taken after the write; a different value later means the
    // record no longer describes the clipboard.
    std::uint64_t sequence = 0;
};
LastWrittenText& last_written() {
    static LastWrittenText record;
    return record;
}

// Runs start on the main thread and waits for the value it answers, until the deadline; none
// when the answer did not come in time (the selection's owner is slow or gone).
template <class T>
Layer<T> ask_main(std::function<void(std::function<void(T)>)> start, Clock::time_point deadline) {
    if (!platform::display_ready()) return std::unexpected(LayerError{LayerFailure::NotSupported, {}});
    // The posted work needs the main thread to run, so waiting here on that thread would block the
    // very answer it waits for.
    if (platform::on_main_thread()) return std::unexpected(LayerError{LayerFailure::Other, "clipboard waited on the main thread"});
    // Held through the wait below. Callers compute the deadline before this line, so time spent
    // queueing for the lock is taken from their allowance.
    std::lock_guard lock(clipboard_lock());
    // The promise and the flag are shared because an answer may arrive after this function has
    // timed out and returned; they must outlive its stack frame. For the same reason, start has to
    // own whatever it captures.
    auto promise = std::make_shared<std::promise<T>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    platform::post_to_main([start = std::move(start), promise, answered] {
        start([promise, answered](T value) {
            // A second set_value on one promise throws, so only the first answer is passed on and
            // later ones are dropped.
            if (!answered->exchange(true)) promise->set_value(std::move(value));
        });
    });
    // Giving up does not withdraw the posted work: start may still run afterwards, and its answer
    // then goes to a promise nobody reads.
    if (future.wait_until(deadline) != std::future_status::ready) return std::unexpected(LayerError{LayerFailure::Occupied, {}});
    return future.get();
}

// Two levels can fail: ask_main itself, passed on by TRY, and an empty optional from the platform,
// which becomes NotAvailable.
Layer<std::string> get_text(std::chrono::milliseconds deadline) {
    auto text = TRY(ask_main<std::optional<std::string>>(
            [](std::function<void(std::optional<std::string>)> done) { platform::clipboard::request_text(std::move(done)); },
            Clock::now() + deadline));
    if (!text) return std::unexpected(LayerError{LayerFailure::NotAvailable, {}});
    std::string out = std::move(*text);
    // Text ends at its first NUL, so the five bytes "ab\0cd" come back as "ab".
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

// Takes PNG bytes by their MIME type and treats any other answer as a DIB. The result may have a
// size but no pixels, so callers must pass it through clipboard_image_problem before using it.
Layer<RgbaImage> get_image(std::chrono::milliseconds deadline) {
    using platform::clipboard::Contents;
    auto contents = TRY(ask_main<std::optional<Contents>>(
            [](std::function<void(std::optional<Contents>)> done) { platform::clipboard::request_image(std::move(done)); },
            Clock::now() + deadline));
    if (!contents) return std::unexpected(LayerError{LayerFailure::NotAvailable, {}});
    const auto& [mime, bytes] = *contents;
    if (mime == "image/png") {
        // The pixel budget is checked on the header, before a large picture is decoded.
        if (bytes.size() >= 24 && bytes.compare(12, 4, "IHDR") == 0) {
            // Reads a big-endian 32-bit number: 00 00 07 80 gives 1920. The cast to unsigned char
            // keeps bytes from 0x80 up from being sign-extended where char is signed.
            auto be = [&](std::size_t at) {
                return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])) << 24 |
                       static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                       static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                       static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + 3]));
            };
            // An 8-byte signature, a 4-byte chunk length and the name "IHDR" at 12 come first, so
            // width starts at 16 and height at 20. The last byte read is 23, hence the minimum of
            // 24 above.
            const std::uint64_t w = be(16), h = be(20);
            // The empty picture still carries its dimensions, so clipboard_image_problem can
            // report it as too large; that function compares the raw size before the buffer
            // length.
            if (w * h * 4 > limits::kClipboardMaxRawBytes) return RgbaImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
        }
        auto image = decode_png(bytes);
        if (!image) return std::unexpected(LayerError{LayerFailure::Conversion, image.error()});
        return std::move(*image);
    }
    auto image = decode_dib(bytes);
    if (!image) return std::unexpected(LayerError{LayerFailure::Conversion, image.error()});
    return std::move(*image);
}

// take runs on the main thread, possibly after the caller has timed out, so it must hold its text
// or picture by value. A false answer becomes Other, a late one Occupied.
Layer<void> set_clipboard(std::function<bool()> take, std::chrono::milliseconds deadline) {
    auto ok = TRY(ask_main<bool>([take = std::move(take)](std::function<void(bool)> done) { done(take()); }, Clock::now() + deadline));
    if (!ok) return std::unexpected(LayerError{LayerFailure::Other, "the display refused the clipboard"});
    return {};
}

// One decimal in units of 1048576 bytes: 1572864 gives "1.5".
std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

// A fresh "clipboard_img_<uuid>.<ext>" in the per-user temporary folder holding bytes, 0600.
Fallible<fs::path> publish_clipboard_file(std::string_view ext, std::string_view bytes) {
    auto dir = TRY(core::private_temp_dir());
    const auto uuid = TRY_MSG(core::new_uuid_v4());
    const fs::path target = dir / fmt::format("clipboard_img_{}.{}", uuid, ext);
    auto created = TRY(core::publish_private_file(target, bytes));
    // A false answer is turned into the "file exists" error text, so callers get a path only when
    // their bytes were stored under it.
    if (!created) return std::unexpected(os_error_text(EEXIST));
    return target;
}

std::string read_text_logged(std::string_view command) {
    auto text = get_text(limits::kClipboardReadTextDeadline);
    if (text) return *text;
    // An empty clipboard or a slow owner gives "" without a log line; other failures are logged
    // and give "" too.
    if (text.error().kind != LayerFailure::NotAvailable && text.error().kind != LayerFailure::Occupied)
        core::log::warn(kClipboardLogTarget, "[clipboard] {} 失败: {}", command, text.error().text());
    return "";
}

}  // namespace

std::string read_clipboard_text() { return read_text_logged("read_clipboard_text"); }

std::string read_clipboard_text_for_paste() {
    auto text = get_text(limits::kClipboardReadTextDeadline);
    if (text) return *text;
    if (text.error().kind == LayerFailure::Occupied) {
        const std::uint64_t sequence = platform::clipboard::foreign_changes();
        const bool owner = platform::clipboard::owned_here();
        auto& record = last_written();
        std::lock_guard lock(record.mutex);
        // The record counts only while ownership and the foreign change count both match those at
        // the write. With the 90 s limit, a paste that times out 60 s after the write gets the
        // text, and one after 100 s gets "".
        if (record.text && record.sequence == sequence && record.owner == owner &&
            Clock::now() - record.written_at <= limits::kClipboardLastWrittenMaxAge)
            return *record.text;
        return "";
    }
    if (text.error().kind != LayerFailure::NotAvailable)
        core::log::warn(kClipboardLogTarget, "[clipboard] read_clipboard_text_for_paste 失败: {}", text.error().text());
    return "";
}

Fallible<void> write_clipboard_text(const std::string& text) {
    auto written = set_clipboard([text] { return platform::clipboard::set_text(text); }, limits::kClipboardWriteTextDeadline);
    if (!written) {
        if (written.error().kind == LayerFailure::Occupied) return std::unexpected(core::say("files.clipboard_busy", "剪贴板被其它程序占用，请重试"));
        return std::unexpected(core::say("files.clipboard_unwritten", "写入系统剪贴板失败: {reason}", {written.error().text()}));
    }
    // Ownership and the change count are taken before the read-back and compared again after it,
    // so a copy made elsewhere during the read voids the record.
    const bool owner = platform::clipboard::owned_here();
    const std::uint64_t sequence = platform::clipboard::foreign_changes();
    auto back = get_text(limits::kClipboardReadBackDeadline);
    const bool unchanged = platform::clipboard::owned_here() == owner && platform::clipboard::foreign_changes() == sequence;
    auto& record = last_written();
    std::lock_guard lock(record.mutex);
    record.owner = owner;
    record.sequence = sequence;
    // Text containing a NUL is not recorded, because get_text shortens it and the comparison
    // fails.
    if (owner && unchanged && back && *back == text) {
        record.text = text;
        record.written_at = Clock::now();
    } else {
        // Forgetting the text affects only the paste fallback; the write itself has succeeded and
        // is still reported so.
        record.text.reset();
    }
    return {};
}

// Calls ask_main directly, so an absent selection is an ordinary "" here and not a NotAvailable
// failure that would be logged.
std::string read_selection_text() {
    auto text = ask_main<std::optional<std::string>>(
        [](std::function<void(std::optional<std::string>)> done) { platform::clipboard::request_selection_text(std::move(done)); },
        Clock::now() + limits::kClipboardReadTextDeadline);
    if (!text) {
        if (text.error().kind != LayerFailure::Occupied)
            core::log::warn(kClipboardLogTarget, "[clipboard] read_selection_text 失败: {}", text.error().text());
        return "";
    }
    std::string out = text->value_or("");
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

// Leaves the last-written record alone, as that describes the clipboard and not this selection. A
// timeout has no message of its own and is reported with the Occupied sentence as its reason.
Fallible<void> write_selection_text(const std::string& text) {
    auto written = set_clipboard([text] { return platform::clipboard::set_selection_text(text); }, limits::kClipboardWriteTextDeadline);
    if (!written) return std::unexpected(core::say("files.selection_unwritten", "写入 PRIMARY 选区失败: {reason}", {written.error().text()}));
    return {};
}

std::optional<std::string> clipboard_image_problem(std::uint64_t width, std::uint64_t height, std::uint64_t length) {
    if (width == 0 || height == 0) return "剪贴板图片尺寸为 0";
    // Divides because multiplying first could wrap around; the zero check above must stay ahead of
    // it to keep height a valid divisor.
    if (width > (std::uint64_t{1} << 62) / height) return "剪贴板图片尺寸溢出";
    const std::uint64_t raw = width * height * 4;
    if (raw > limits::kClipboardMaxRawBytes) return "图片过大（原始像素 " + mib(raw) + "MB 超上限）";
    // Four bytes per pixel: 100 x 50 needs exactly 20000 bytes, and 19999 is refused.
    if (raw != length) return fmt::format("图片数据长度不匹配: 期望 {} 实际 {}", raw, length);
    if (width > 0xffffffffULL || height > 0xffffffffULL) return "图片尺寸超出范围";
    return std::nullopt;
}

nlohmann::ordered_json to_json(const ClipboardImage& image) { return core::record_json(image); }
core::RecordType record_type(const ClipboardImage*) { return core::record_type_of<ClipboardImage>("ClipboardImage"); }

ClipboardImage read_clipboard_image() {
    using Status = ClipboardImage::Status;
    auto failed = [](std::string error) { return ClipboardImage{Status::Failed, {}, std::move(error)}; };
    auto image = get_image(limits::kClipboardImageDeadline);
    if (!image) {
        if (image.error().kind == LayerFailure::NotAvailable) return {Status::FormatUnavailable};
        if (image.error().kind == LayerFailure::Occupied) return {Status::Busy};
        return failed(image.error().text());
    }
    // Must come before encoding, since this is where a picture returned without pixels is stopped.
    if (auto problem = clipboard_image_problem(image->width, image->height, image->pixels.size())) return failed(*problem);
    auto png = encode_png(*image);
    if (!png) return failed("PNG 数据写入失败: " + png.error());
    // Limits the encoded file, separately from the raw pixel limit. The 20MB in the message is
    // written out and does not follow the constant.
    if (png->size() > limits::kClipboardMaxFileBytes) return failed("图片编码后 " + mib(png->size()) + "MB 超过 20MB 限制");
    auto path = publish_clipboard_file("png", *png);
    if (!path) return failed("创建临时文件失败: " + path.error());
    return {Status::Data, path->string()};
}

Fallible<void> write_clipboard_image_from_path(const std::string& path) {
    if (!core::ascii_lower(path).ends_with(".png")) return std::unexpected(core::say("files.png_only", "只支持 PNG 图片: {path}", {path}));
    // The system reads a path up to its first NUL, so "a.png\0b.png" would pass the ending test
    // and yet name a.png.
    if (path.find('\0') != std::string::npos) return std::unexpected(core::say("files.image_unopened", "打开图片失败: {reason}", {os_error_text(EINVAL)}));
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(core::say("files.image_unopened", "打开图片失败: {reason}", {bytes.error().message()}));
    auto image = decode_colour_png(*bytes);
    if (!image) {
        // Each stage returns its own message. A stage added later must return as well, because the
        // code below uses the decoded picture.
        switch (image.error().stage) {
            case StrictPngError::Stage::Header: return std::unexpected(core::say("files.png_unparsed", "解析 PNG 失败: {reason}", {image.error().message}));
            case StrictPngError::Stage::Frame: return std::unexpected(core::say("files.png_undecoded", "解码 PNG 失败: {reason}", {image.error().message}));
            case StrictPngError::Stage::Colour: return std::unexpected(core::say("files.png_unsupported", "不支持的 PNG 格式: {reason}", {image.error().message}));
        }
    }
    // Widening the first factor makes the whole product 64-bit: 70000 x 70000 x 4 is 19600000000,
    // beyond 32 bits.
    const std::uint64_t raw = std::uint64_t{image->width} * image->height * 4;
    if (raw != image->pixels.size()) return std::unexpected(core::say("files.image_length_mismatch", "图片数据长度不匹配: 期望 {expected} 实际 {actual}", {std::to_string(raw), std::to_string(image->pixels.size())}));
    if (raw > limits::kClipboardMaxRawBytes) return std::unexpected(core::say("files.image_pixels_too_big", "图片过大（原始像素 {size}MB 超上限）", {mib(raw)}));
    std::string bmp = encode_bmp(*image);
    // The file's own PNG bytes are offered, not a re-encoded copy, next to the BMP made from the
    // decoded pixels. Both are moved in, so bytes must not be used after this.
    auto written = set_clipboard([png = std::move(*bytes), bmp = std::move(bmp)]() mutable {
        return platform::clipboard::set_image(png, bmp);
    }, limits::kClipboardImageDeadline);
    if (!written) {
        if (written.error().kind == LayerFailure::Occupied) return std::unexpected(core::say("files.clipboard_busy", "剪贴板被其它程序占用，请重试"));
        return std::unexpected(core::say("files.clipboard_unwritten", "写入系统剪贴板失败: {reason}", {written.error().text()}));
    }
    return {};
}

std::optional<std::string> sniff_image_extension(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
    if (b.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (b.starts_with("GIF8")) return "gif";
    // RIFF is a container for other formats too, so the name at offset 8 decides. The length test
    // comes first because substr throws when its start lies past the end.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
    if (b.starts_with("BM")) return "bmp";
    return std::nullopt;
}

Fallible<std::string> save_clipboard_image(const std::string& image_base64, const std::optional<std::string>& mime_type) {
    auto bytes = core::base64::decode(image_base64);
    if (!bytes) return std::unexpected(core::say("files.base64_undecoded", "base64 解码失败: {reason}", {bytes.error()}));
    if (bytes->size() > limits::kClipboardMaxFileBytes)
        return std::unexpected(core::say("files.image_over_limit", "图片大小 ({size}MB) 超过限制 (20MB)", {mib(bytes->size())}));
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::string ext = "png";
    // The content outranks the declared type: JPEG bytes sent as "image/png" are saved as "jpg".
    // With neither a known signature nor a listed type, "png" stays.
    if (auto sniffed = sniff_image_extension(view)) {
        ext = *sniffed;
    } else if (mime_type) {
        // Drops parameters, so "image/jpeg; q=1" is looked up as "image/jpeg"; without a ';' the
        // whole string is taken.
        const std::string mime = core::trim_unicode(std::string_view(*mime_type).substr(0, mime_type->find(';')));
        static const std::pair<std::string_view, std::string_view> kMimeExtensions[] = {
            {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/gif", "gif"},
            {"image/webp", "webp"}, {"image/bmp", "bmp"}, {"image/x-ms-bmp", "bmp"}};
        for (auto [m, e] : kMimeExtensions)
            if (mime == m) ext = e;
    }
    auto path = publish_clipboard_file(ext, view);
    if (!path) return std::unexpected(core::say("files.temp_unwritten", "写入临时文件失败: {reason}", {path.error()}));
    return path->string();
}

Fallible<std::string> save_clipboard_image_from_path(const std::string& source_path) {
    struct stat st {};
    if (source_path.find('\0') != std::string::npos || ::stat(source_path.c_str(), &st) != 0)
        return std::unexpected(core::say("files.source_missing", "源文件不存在: {path}", {source_path}));
    // Removes the leading dot, so "A.PNG" gives "png". An empty extension needs start 0, as
    // substr(1) on an empty string throws; it then fails the list below.
    const std::string ext = core::ascii_lower(fs::path(source_path).extension().string().substr(
        fs::path(source_path).extension().empty() ? 0 : 1));
    static const std::string_view kAccepted[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "svg", "ico"};
    if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted))
        return std::unexpected(core::say("files.image_extension", "不支持的图片扩展名: {ext}", {ext}));
    // stat follows links, so a link to a regular file is accepted, while a folder named "x.png" is
    // refused.
    if (!S_ISREG(st.st_mode)) return std::unexpected(core::say("files.stat_failed", "读取文件元数据失败: {reason}", {os_error_text(EISDIR)}));
    // Checked on the file's metadata, before its contents are read into memory.
    if (static_cast<std::uint64_t>(st.st_size) > limits::kClipboardMaxFileBytes)
        return std::unexpected(core::say("files.image_over_limit", "图片大小 ({size}MB) 超过限制 (20MB)", {mib(static_cast<std::uint64_t>(st.st_size))}));
    auto bytes = core::read_file(source_path);
    if (!bytes) return std::unexpected(core::say("files.image_uncopied", "复制图片到临时目录失败: {reason}", {bytes.error().message()}));
    auto path = publish_clipboard_file(ext, *bytes);
    if (!path) return std::unexpected(core::say("files.image_uncopied", "复制图片到临时目录失败: {reason}", {path.error()}));
    return path->string();
}

// Entries that do not qualify are skipped without an error, and the result counts the files
// actually unlinked. Without a resolvable temporary folder nothing is touched and the answer is 0.
std::size_t cleanup_clipboard_images(const std::vector<std::string>& paths) {
    auto dir = core::private_temp_dir();
    if (!dir) return 0;
    std::error_code ec;
    const fs::path home = fs::canonical(*dir, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (const auto& text : paths) {
        if (text.find('\0') != std::string::npos) continue;
        const fs::path p = text;
        const std::string name = p.filename().string();
        if (!core::is_valid_utf8(name) || !(name.starts_with("clipboard_img_") || name.starts_with("varnhold_clipboard_"))) continue;
        if (!p.has_parent_path()) continue;
        // Resolves links and ".." in the folder part, so different spellings of the temporary
        // folder compare equal and a path that leads elsewhere is skipped.
        const fs::path parent = fs::canonical(p.parent_path(), ec);
        if (ec || parent != home) continue;
        // Uses the resolved folder that was just compared, not the caller's spelling. If the name
        // is a symbolic link, unlink removes the link and leaves its target.
        if (::unlink((parent / name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace tarnlex::files
