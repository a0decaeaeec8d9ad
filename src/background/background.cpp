/*
 * Stores pictures in one folder under names that carry their time of storing, and lists, reads and
 * deletes them there. Both ways of storing check the extension, create the folder, write the file
 * and then prune, in that order, so the new picture counts towards the number kept. Listing,
 * pruning and clearing share list_backgrounds and so agree on what a picture is and which is
 * newest. A path given by a caller for reading or deleting first goes through
 * ensure_in_backgrounds_dir. No state is kept between calls; the folder is the only record.
 */
#include "background/background.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

#include "core/files.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"

namespace tarnlex::background {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllowed[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "avif"};

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    // extension() includes the dot: "A.PNG" gives ".PNG" and ends as "png". A name without an
    // extension stays empty, which allowed() refuses.
    if (!ext.empty()) ext.erase(0, 1);
    return core::ascii_lower(ext);
}

bool allowed(std::string_view ext) { return std::find(std::begin(kAllowed), std::end(kAllowed), ext) != std::end(kAllowed); }

// A picture of the folder: a regular file, not a link, and not hidden, since a picture being
// written stands there under a hidden name until it is complete.
bool own_regular_file(const fs::directory_entry& entry) {
    if (entry.path().filename().string().starts_with('.')) return false;
    std::error_code ec;
    // symlink_status looks at the entry itself; status would follow a link and report the type of
    // its target. On an error the type is not regular, so the entry is skipped.
    return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// The age of a picture as milliseconds since the Unix epoch, from the name if it has the form
// written here, else from the file's time. Both are in the same unit, so the two kinds sort
// together. "bg_1700000000000.png" gives 1700000000000; "bg_12a.png" stops at the "a" and falls
// back to the file's time, as does a number too large for 64 bits.
std::uint64_t sort_key(const fs::directory_entry& entry) {
    const std::string stem = entry.path().stem().string();
    if (stem.starts_with("bg_")) {
        std::uint64_t n = 0;
        const char* first = stem.data() + 3;
        const char* last = stem.data() + stem.size();
        auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last && first != last) return n;
    }
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    if (ec) return 0;
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A time before 1970 would become a huge unsigned number and put the file first; as 0 it sorts
    // last.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Whether every component of folder begins path.
bool within(const fs::path& folder, const fs::path& path) {
    // Compared by component, not by character, so a folder /a/bg does not accept /a/bg2/x. This
    // holds only for canonical paths: a ".." or a link left in path could lead out again after the
    // matching start.
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p) return false;
    return true;
}

}  // namespace

Fallible<fs::path> backgrounds_dir(const fs::path& data_dir) {
    const fs::path folder = data_dir / "backgrounds";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::say("background.folder_failed", "创建背景图目录失败: {cause}", {ec.message()}));
    return folder;
}

Fallible<fs::path> ensure_in_backgrounds_dir(const fs::path& data_dir, const fs::path& path) {
    const fs::path folder = TRY(backgrounds_dir(data_dir));
    std::error_code ec;
    // The folder is resolved as well as the path. If the data directory is itself reached through
    // a link, the two would otherwise not share their first components.
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(core::say("background.folder_unresolved", "目录解析失败: {cause}", {ec.message()}));
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(core::say("background.missing", "图片不存在: {path}", {path.string()}));
    if (!within(canonical_folder, canonical)) return std::unexpected(core::say("background.outside", "只能操作应用数据目录内的背景图"));
    return canonical;
}

std::vector<fs::path> list_backgrounds(const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, fs::path>> keyed;
    std::error_code ec;
    // An error ends the walk without being reported: the pictures found so far are still listed,
    // and a folder that cannot be opened gives an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (own_regular_file(*it)) keyed.emplace_back(sort_key(*it), it->path());
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& [key, path] : keyed) out.push_back(std::move(path));
    return out;
}

void prune_backgrounds(const fs::path& folder) {
    const auto files = list_backgrounds(folder);
    // The list is newest first, so everything from index kRetained on is surplus: of 12 files,
    // those at 10 and 11 go. A file that cannot be removed is left and comes up again at the next
    // pruning.
    for (std::size_t i = kRetained; i < files.size(); ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
    }
}

std::string_view mime_of(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "avif") return "image/avif";
    return "image/png";
}

Fallible<std::string> set_background_image(const fs::path& data_dir, const std::string& source_path) {
    std::error_code ec;
    // False for a missing path, a directory and a failed query alike, so all of them get the same
    // message.
    if (!fs::is_regular_file(source_path, ec)) return std::unexpected(core::say("background.missing", "图片不存在: {path}", {source_path}));
    const std::string ext = lower_extension(source_path);
    if (!allowed(ext)) return std::unexpected(core::say("background.kind_hint", "不支持的图片格式: {ext}（支持 png/jpg/webp/gif/bmp/avif）", {ext}));
    const fs::path folder = TRY(backgrounds_dir(data_dir));
    // The stamp in the name is what sort_key reads back, so the order does not depend on the
    // file's own time, which later writes could change.
    const fs::path target = folder / fmt::format("bg_{}.{}", now_ms(), ext);
    fs::copy_file(source_path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(core::say("background.uncopied", "拷贝背景图失败: {reason}", {ec.message()}));
    prune_backgrounds(folder);
    return target.string();
}

Fallible<std::string> set_background_image_from_data(const fs::path& data_dir, std::string_view data_base64, std::string_view ext_in) {
    const std::string ext = core::ascii_lower(ext_in);
    // Checked before decoding and before the folder is touched, so a refused request leaves
    // nothing behind. As ext becomes part of the file name, the fixed list also keeps separators
    // out of it.
    if (!allowed(ext)) return std::unexpected(core::say("background.kind", "不支持的图片格式: {ext}", {ext}));
    // Accepts a whole data URL as well as bare base64: "data:image/png;base64,AAAA" becomes
    // "AAAA", and text without a comma is taken as it is. The type named in the prefix is ignored;
    // ext decides.
    if (auto comma = data_base64.find(','); comma != std::string_view::npos) data_base64.remove_prefix(comma + 1);
    auto bytes = core::base64::decode(data_base64);
    if (!bytes) return std::unexpected(core::say("background.data_unparsed", "图片数据解析失败: {reason}", {bytes.error()}));
    const fs::path folder = TRY(backgrounds_dir(data_dir));
    const fs::path target = folder / fmt::format("bg_{}.{}", now_ms(), ext);
    auto written = core::write_file_atomic_with_mode(target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), 0644);
    if (!written) return std::unexpected(core::say("background.unwritten", "写入背景图失败: {reason}", {written.error()}));
    prune_backgrounds(folder);
    return target.string();
}

Fallible<std::string> read_background_image_base64(const fs::path& data_dir, const std::string& path) {
    // The returned path is the one used from here on, so the file read and the extension that
    // picks the MIME type are those of the resolved file.
    const fs::path canonical = TRY(ensure_in_backgrounds_dir(data_dir, path));
    auto bytes = core::read_file(canonical);
    if (!bytes) return std::unexpected(core::say("files.image_unreadable", "读取图片失败: {reason}", {bytes.error().message()}));
    return fmt::format("data:{};base64,{}", mime_of(canonical),
                       core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
}

Fallible<std::vector<std::string>> list_background_images(const fs::path& data_dir) {
    const fs::path folder = TRY(backgrounds_dir(data_dir));
    std::vector<std::string> out;
    for (const auto& p : list_backgrounds(folder)) out.push_back(p.string());
    return out;
}

Fallible<void> clear_background_image(const fs::path& data_dir) {
    const fs::path folder = TRY(backgrounds_dir(data_dir));
    // Clears what the listing shows, presets included; hidden files, links and subfolders stay. A
    // file that cannot be removed does not stop the others or make the call fail.
    for (const auto& p : list_backgrounds(folder)) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    return {};
}

Fallible<void> delete_background_image(const fs::path& data_dir, const std::string& path) {
    const fs::path canonical = TRY(ensure_in_backgrounds_dir(data_dir, path));
    std::error_code ec;
    fs::remove(canonical, ec);
    // Unlike clearing, deleting one named picture reports a failed removal.
    if (ec) return std::unexpected(core::say("background.undeleted", "删除背景图失败: {reason}", {ec.message()}));
    return {};
}

}  // namespace tarnlex::background
