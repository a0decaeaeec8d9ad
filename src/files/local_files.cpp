/*
 * Lists folders, reads and writes text files, turns pictures into data URLs, and renames or
 * creates entries on disk. A path holding a NUL is refused before the system sees it, and failures
 * come back as a Fallible whose message pairs a key with its text and the system's reason.
 * Functions that take a new name first pass it through validate_entry_name and then use the same
 * trimmed form that was checked. Text read for editing must be valid UTF-8, while heads and
 * listings are repaired for display. The listing's scratch buffers, one set per thread, are the
 * only state kept between calls.
 */
#include "files/local_files.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <span>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/path_text.h"
#include "core/record_type_of.h"
#include "core/home_dir.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "files/image_types.h"
#include "files/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::files {
namespace {

// Entries the panel never shows: version-control and desktop bookkeeping.
bool listing_skips(std::string_view name) {
    // The match is on exact bytes, so ".Git" is still listed.
    return name == ".git" || name == ".svn" || name == ".hg" || name == ".DS_Store" || name == "Thumbs.db";
}

// Closing the stream also closes the descriptor under it. Once fdopendir succeeds the descriptor
// belongs to the stream, so it is closed by hand only where fdopendir failed.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// 1 when the folder has an entry, 0 when empty, none when it cannot be opened.
std::optional<int> first_entry_count(int parent_fd, const char* name) {
    // The name is resolved against the open parent, so the lookup stays in the folder being listed
    // even if that folder is moved meanwhile.
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    // Stops at the first real entry, so a huge folder costs no more than a small one. Names that
    // listing_skips hides still count: a folder holding only ".git" gives 1.
    while (dirent* e = ::readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return 1;
    return 0;
}

std::string join_path_text(const std::string& folder, std::string_view name) {
    // Avoids a doubled slash: "/" and "a" give "/a". An empty folder leaves the name relative.
    if (folder.empty() || folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// The first sixteen bytes of a text as two numbers that order as the bytes do; a shorter text is
// padded with zeros, which no name holds.
std::pair<std::uint64_t, std::uint64_t> leading_bytes(std::string_view text) {
    std::uint64_t words[2] = {};
    std::memcpy(words, text.data(), std::min(text.size(), sizeof words));
    // Numbers compare from their most significant byte, so on a little-endian machine the words
    // are swapped to put the first character there. "ab" becomes 0x6162 followed by zeros and
    // sorts before "b", 0x62 followed by zeros.
    if constexpr (std::endian::native == std::endian::little) return {std::byteswap(words[0]), std::byteswap(words[1])};
    return {words[0], words[1]};
}

// Validation, renaming and creation all go through this one function, so the name that was checked
// is the name that reaches the disk.
std::string trimmed_name(const std::string& name) { return core::trim_unicode(core::lossy_utf8(name)); }

// A NUL would cut the path the system sees short of the one the caller named.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// lstat looks at the link itself, so a dangling link counts as present and its name as taken.
bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr auto fields_of(const FileEntry*) {
    using R = FileEntry;
    // entries_json writes these same keys by hand in the same order; a field added or renamed here
    // has to change there too.
    return std::tuple{core::field("name", &R::name),         core::field("path", &R::path),
                      core::field("is_dir", &R::is_dir),     core::field("size", &R::size),
                      core::field("extension", &R::extension), core::field("children_count", &R::children_count)};
}
nlohmann::ordered_json to_json(const FileEntry& entry) { return core::record_json(entry); }
core::RecordType record_type(const FileEntry*) { return core::record_type_of<FileEntry>("FileEntry"); }

constexpr auto fields_of(const TextFileHead*) {
    using R = TextFileHead;
    // The JSON key "totalBytes" differs in style from its member, so renaming the member must
    // leave the key alone.
    return std::tuple{core::field("content", &R::content), core::field("truncated", &R::truncated),
                      core::field("totalBytes", &R::total_bytes)};
}
nlohmann::ordered_json to_json(const TextFileHead& head) { return core::record_json(head); }
core::RecordType record_type(const TextFileHead*) { return core::record_type_of<TextFileHead>("TextFileHead"); }

std::string expand_tilde(const std::string& text) {
    // Only "~" alone or followed by a separator is expanded; "~bob/x" is returned unchanged, as is
    // any text when no home folder is known.
    if (text != "~" && !text.starts_with("~/") && !text.starts_with("~\\")) return text;
    auto home = core::home_dir();
    if (!home) return text;
    // Dropping just the tilde keeps the separator: with the home "/home/u", "~/a" becomes
    // "/home/u/a".
    return core::lossy_utf8(home->string()) + text.substr(1);
}

std::optional<std::string> name_extension(std::string_view name) {
    // The last dot decides, and a leading dot starts no extension: "a.tar.GZ" gives "gz",
    // ".bashrc" gives none. A name ending in a dot gives an empty extension, which is not the same
    // as none.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return std::nullopt;
    return core::unicode_lower(ext);
}

Fallible<std::vector<FileEntry>> list_dir_entries(const std::string& folder) {
    if (has_nul(folder)) return std::unexpected(core::say("files.folder_missing", "目录不存在: {path}", {folder}));
    struct stat st {};
    // stat follows links, so a link to a folder can be listed. Only ENOENT and ENOTDIR mean a
    // missing folder; other failures, such as a denied permission, are reported with their reason.
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::unexpected(core::say("files.folder_missing", "目录不存在: {path}", {folder}));
        return std::unexpected(core::say("files.folder_unreadable", "读取目录失败: {reason}", {os_error_text(errno)}));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(core::say("files.not_folder", "路径不是目录: {path}", {folder}));
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(core::say("files.folder_unreadable", "读取目录失败: {reason}", {os_error_text(errno)}));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        // close may overwrite errno, so the cause is saved first.
        int err = errno;
        ::close(fd);
        return std::unexpected(core::say("files.folder_unreadable", "读取目录失败: {reason}", {os_error_text(err)}));
    }
    // The folder is read first into small records (names and sort keys end to end in two texts),
    // which sort cheaply; then each entry is built once, in its place. A record's offset in the
    // names grows with the read order and breaks ties, which gives the order of a stable sort.
    struct Read {
        std::uint64_t lead, next;  // the key's first sixteen bytes as numbers: most comparisons end there
        // Offsets instead of views or pointers: both texts move in memory as they grow, which
        // would leave earlier records dangling.
        std::uint32_t name_at, key_at;
        std::uint64_t size;
        std::uint16_t name_size, key_size;  // a name that stats is under PATH_MAX bytes, its key under thrice that
        bool is_dir, utf8;
    };
    // The records stay allocated on the thread from one listing to the next (a panel lists the
    // same large folder again and again), so a listing takes no fresh memory for them.
    struct Scratch {
        std::vector<Read> reads;
        std::string names, keys;
    };
    // One scratch per thread needs no lock. Nothing handed to the caller may refer into it, since
    // the next listing on this thread overwrites it.
    thread_local Scratch scratch;
    auto& [reads, names, keys] = scratch;
    // Clearing empties the buffers but keeps their capacity, which is what the next listing
    // reuses.
    reads.clear();
    names.clear();
    keys.clear();
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == ".." || listing_skips(raw)) continue;
        struct stat es {};
        // An entry deleted between readdir and this call is left out instead of failing the whole
        // listing.
        if (::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool ascii =
            std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Both offsets are taken before the texts grow, so they mark where this entry's name and
        // key will begin. The key's size stays 0 until the key is appended, because lower-casing
        // can change the byte count.
        Read r{0, 0, static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(keys.size()),
               static_cast<std::uint64_t>(es.st_size), static_cast<std::uint16_t>(raw.size()), 0,
               S_ISDIR(es.st_mode),  // a link is a file, whatever it points to
               ascii || core::is_valid_utf8(raw)};
        // The NUL lies outside name_size, so views of the name exclude it, yet first_entry_count
        // can still take the view's data pointer as a C string.
        names.append(raw).push_back('\0');  // each name stays a C string for openat
        // The key is the shown name lower-cased; most names are ASCII, which needs no case tables.
        if (ascii) keys.append(core::ascii_lower(raw));
        else keys.append(r.utf8 ? core::unicode_lower(raw) : core::unicode_lower(core::lossy_utf8(raw)));
        r.key_size = static_cast<std::uint16_t>(keys.size() - r.key_at);
        // This entry's key is the last one in the text, so a view from key_at to the end is
        // exactly that key.
        std::tie(r.lead, r.next) = leading_bytes(std::string_view(keys).substr(r.key_at));
        reads.push_back(r);
    }
    auto key_of = [&keys](const Read& r) { return std::string_view(keys).substr(r.key_at, r.key_size); };
    // Folders come first, then names by lower-cased key. "File.txt" and "file.txt" have equal keys
    // and so keep the order in which they were read.
    std::sort(reads.begin(), reads.end(), [&key_of](const Read& a, const Read& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (a.lead != b.lead) return a.lead < b.lead;
        if (a.next != b.next) return a.next < b.next;
        // Reached only when the first sixteen bytes agree, as with "screenshot-2024-01.png" and
        // "screenshot-2024-02.png".
        if (int order = key_of(a).compare(key_of(b))) return order < 0;  // UTF-8 byte order is code-point order
        return a.name_at < b.name_at;
    });
    // Valid UTF-8 joined to valid UTF-8 is valid: such paths are the two texts end to end.
    const bool folder_utf8 = core::is_valid_utf8(folder);
    // Joined once for the whole folder, by the same rule as join_path_text, so that the common
    // case below is two appends.
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<FileEntry> out;
    out.reserve(reads.size());
    for (const Read& r : reads) {
        const std::string_view raw = std::string_view(names).substr(r.name_at, r.name_size);
        FileEntry& entry = out.emplace_back();
        if (folder_utf8 && r.utf8) {
            entry.name = raw;
            entry.path.reserve(prefix.size() + raw.size());
            entry.path.append(prefix).append(raw);
        } else {
            entry.name = core::lossy_utf8(raw);
            // The raw bytes are joined first and repaired as a whole, since either the folder or
            // the name may be the invalid part.
            entry.path = core::lossy_utf8(join_path_text(folder, raw));
        }
        entry.is_dir = r.is_dir;
        if (entry.is_dir) {
            // A folder that cannot be opened still appears, with no count. Its size and extension
            // keep their defaults.
            entry.children_count = first_entry_count(fd, raw.data());
        } else {
            // Links come this way too, even links to folders, and carry the size of the link
            // itself.
            entry.size = r.size;
            entry.extension = name_extension(raw);
        }
    }
    // Capacity is what stays allocated after clear, so it is weighed instead of size. The test has
    // to follow the loop, whose views point into these buffers.
    if (reads.capacity() * sizeof(Read) + names.capacity() + keys.capacity() > limits::kListingScratchKeptBytes)
        scratch = Scratch{};
    return out;
}

std::string entries_json(const std::vector<FileEntry>& entries) {
    std::string out = "[";
    out.reserve(entries.size() * 128);
    for (const auto& e : entries) {
        // A length above 1 means something already follows the opening bracket, so every entry but
        // the first gets a comma before it.
        if (out.size() > 1) out += ',';
        out += R"({"name":)";
        core::append_json_string(out, e.name);
        out += R"(,"path":)";
        core::append_json_string(out, e.path);
        out += e.is_dir ? R"(,"is_dir":true,"size":)" : R"(,"is_dir":false,"size":)";
        out += std::to_string(e.size);
        out += R"(,"extension":)";
        // A missing extension is written as null, while an empty one becomes an empty string, so a
        // reader can tell "a" from "a.".
        if (e.extension) core::append_json_string(out, *e.extension);
        else out += "null";
        out += R"(,"children_count":)";
        out += e.children_count ? std::to_string(*e.children_count) : std::string("null");
        out += '}';
    }
    out += ']';
    return out;
}

Fallible<std::string> listed_project_path(const std::string& listed) {
    std::string relative = core::path_from_text(listed);
    // The checks run on the converted path, since that is the text returned and opened. An
    // absolute path is refused here because joining one to the project with the path operator
    // would discard the project.
    bool inside = !relative.empty() && relative.front() != '/' && !has_nul(relative);
    // Walks the path one component at a time and stops at the first "..". For "a/../b" it accepts
    // "a", then refuses; "a..b" is a single component and passes. Without a further slash, end
    // becomes the path's size, and end + 1 finishes the loop.
    for (std::size_t at = 0; inside && at <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        inside = relative.compare(at, end - at, "..") != 0;
        at = end + 1;
    }
    if (!inside) return std::unexpected(core::say("files.not_in_project", "不是项目内的文件: {path}", {listed}));
    return relative;
}

Fallible<std::string> read_project_text_file(const std::string& project, const std::string& listed) {
    const auto relative = TRY(listed_project_path(listed));
    if (has_nul(project)) return std::unexpected(core::say("files.not_in_project", "不是项目内的文件: {path}", {listed}));
    return read_text_file((std::filesystem::path(project) / relative).string());
}

Fallible<std::string> read_text_file(const std::string& path) {
    if (has_nul(path))
        return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {os_error_text(EINVAL)}));
    auto bytes = core::read_file(path);
    if (!bytes)
        return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {bytes.error().message()}));
    // Refused instead of repaired: an editor that saved repaired text would overwrite the file's
    // original bytes.
    if (!core::is_valid_utf8(*bytes))
        return std::unexpected(
            core::say("files.not_utf8", "该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开"));
    // The move hands over the buffer; returning the dereferenced value alone would copy the whole
    // file.
    return std::move(*bytes);
}

Fallible<TextFileHead> read_text_file_head(const std::string& path, std::optional<std::size_t> max_bytes) {
    const std::string full = expand_tilde(path);
    if (has_nul(full))
        return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {os_error_text(EINVAL)}));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0)
        return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {os_error_text(errno)}));
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {os_error_text(errno)}));
    // No count means 65536 bytes, a count of 0 reads one byte, and anything above 1048576 is cut
    // to that.
    std::size_t want = max_bytes.value_or(limits::kHeadDefaultBytes);
    if (want == 0) want = 1;
    want = std::min(want, limits::kHeadMaxBytes);
    std::string bytes;
    // Reserves no more than the default, so a large request on a small file does not claim a
    // megabyte up front.
    bytes.reserve(std::min(want, limits::kHeadDefaultBytes));
    char buf[16384];
    while (bytes.size() < want) {
        // The last read is clipped so the head never passes the limit: for 20000 bytes it asks for
        // 16384, then at most 3616. Short reads simply go round again.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - bytes.size()));
        // A signal that interrupts the read is no failure, so this test has to come before the
        // general error case.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(core::say("files.file_unreadable", "读取文件失败: {reason}", {os_error_text(err)}));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Only the bytes read are searched, so a file whose first NUL lies beyond the head is still
    // previewed as text.
    if (bytes.find('\0') != std::string::npos)
        return std::unexpected(core::say("files.binary", "二进制文件，无法预览"));
    TextFileHead head;
    head.total_bytes = static_cast<std::uint64_t>(st.st_size);
    // Compares raw bytes, before the repair below can change the length. The total dates from the
    // stat call, so 65536 bytes read of 100000 counts as truncated.
    head.truncated = bytes.size() < head.total_bytes;
    // The limit counts bytes and may fall inside a multi-byte character, so strict UTF-8 cannot be
    // demanded here as it is in read_text_file.
    head.content = core::lossy_utf8(bytes);
    return head;
}

Fallible<void> write_text_file(const std::string& path, const std::string& content) {
    if (has_nul(path))
        return std::unexpected(core::say("files.file_unwritten", "写入文件失败: {reason}", {os_error_text(EINVAL)}));
    // A link is written through to the file it names, so the link itself stays.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        auto real = fs::canonical(target, ec);
        if (!ec) target = real;
    }
    // The parent is not created: a path into a missing folder is the caller's mistake.
    fs::path parent = target.parent_path();
    // A bare file name has an empty parent, meaning the current directory; is_directory would say
    // false to an empty path, hence the first test.
    if (!parent.empty() && !fs::is_directory(parent, ec))
        return std::unexpected(core::say("files.file_unwritten", "写入文件失败: {reason}", {os_error_text(ENOENT)}));
    if (fs::is_directory(target, ec))
        return std::unexpected(core::say("files.file_unwritten", "写入文件失败: {reason}", {os_error_text(EISDIR)}));
    if (auto r = core::write_file_atomic(target, content); !r)
        return std::unexpected(core::say("files.file_unwritten", "写入文件失败: {reason}", {r.error()}));
    return {};
}

Fallible<std::string> read_file_as_data_url(const std::string& path) {
    const std::string full = expand_tilde(path);
    std::string_view name = full;
    // Only the last component is searched for a dot, so "/a.b/c" has no extension.
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos || dot == 0 ? "" : std::string(name.substr(dot + 1));
    // The type is settled before the disk is touched, so an unsupported extension is reported even
    // when the file does not exist.
    auto mime = mime_for_extension(ext);
    if (!mime) return std::unexpected(core::say("files.image_kind", "不支持的图片类型: .{ext}", {ext}));
    if (has_nul(full))
        return std::unexpected(core::say("files.image_unreadable", "读取图片失败: {reason}", {os_error_text(EINVAL)}));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0)
        return std::unexpected(core::say("files.image_unreadable", "读取图片失败: {reason}", {os_error_text(errno)}));
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Tested before reading, so an oversized picture is never loaded. Exactly 20971520 bytes still
    // passes; one byte more is refused, and the whole-number division reports it as 20 MB.
    if (size > limits::kDataUrlMaxBytes)
        return std::unexpected(
            core::say("files.image_too_big", "图片过大（{size} MB），预览已跳过", {std::to_string(size / 1048576)}));
    auto bytes = core::read_file(full);
    if (!bytes)
        return std::unexpected(
            core::say("files.image_unreadable", "读取图片失败: {reason}", {bytes.error().message()}));
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    return "data:" + *mime + ";base64," + core::base64::encode(span);
}

Fallible<void> validate_entry_name(const std::string& name) {
    // All checks see the trimmed name, so " . " is refused as "." and a name of spaces counts as
    // empty.
    const std::string n = trimmed_name(name);
    if (n.empty()) return std::unexpected(core::say("files.name_empty", "名称不能为空"));
    if (n == "." || n == "..") return std::unexpected(core::say("files.name_invalid", "名称非法"));
    // A backslash is an ordinary character in a Linux file name, but it is refused here along with
    // the slash.
    if (n.find_first_of("/\\") != std::string::npos)
        return std::unexpected(core::say("files.name_separator", "名称不能包含路径分隔符"));
    if (n.find_first_of(":*?\"<>|") != std::string::npos)
        return std::unexpected(core::say("files.name_bad_char", "名称包含非法字符"));
    // The character sets above are C strings, which end at their NUL and cannot contain one, so it
    // needs its own test.
    if (has_nul(n)) return std::unexpected(core::say("files.name_bad_char", "名称包含非法字符"));
    return {};
}

Fallible<std::string> rename_path(const std::string& path, const std::string& new_name) {
    // With separators and ".." ruled out first, the new name cannot carry the entry into another
    // folder.
    TRY(validate_entry_name(new_name));
    if (has_nul(path) || !exists_no_follow(path))
        return std::unexpected(core::say("path.missing", "路径不存在: {path}", {path}));
    fs::path source = path;
    while (source.has_filename() == false && source.has_parent_path() && source != source.root_path())
        source = source.parent_path();  // "a/b/" names b
    // The root cannot be renamed, and a bare relative name such as "a" has no parent to build the
    // target from, so both are refused.
    if (source == source.root_path() || !source.has_parent_path())
        return std::unexpected(core::say("files.no_parent", "无法获取父目录"));
    const std::string name = trimmed_name(new_name);
    fs::path target = source.parent_path() / name;
    // renameat2 with RENAME_NOREPLACE: a target that appears between the check and the rename is
    // still never replaced.
    if (exists_no_follow(target.string()))
        return std::unexpected(core::say("files.target_exists", "目标已存在: {name}", {name}));
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // A target that appeared after the check above gives the same message as one found by it.
        // Renaming to the unchanged name is refused there as well, because the entry finds itself.
        if (errno == EEXIST) return std::unexpected(core::say("files.target_exists", "目标已存在: {name}", {name}));
        return std::unexpected(core::say("files.rename_failed", "重命名失败: {reason}", {os_error_text(errno)}));
    }
    return core::lossy_utf8(target.string());
}

Fallible<std::string> create_file(const std::string& dir, const std::string& name) {
    TRY(validate_entry_name(name));
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be examined is reported like
    // a missing one.
    if (has_nul(dir) || !fs::is_directory(dir, ec))
        return std::unexpected(core::say("files.folder_missing", "目录不存在: {path}", {dir}));
    const std::string n = trimmed_name(name);
    fs::path target = fs::path(dir) / n;
    if (exists_no_follow(target.string()))
        return std::unexpected(core::say("files.file_exists", "文件已存在: {name}", {n}));
    // O_EXCL makes creation fail if the name was taken after the check, so an existing file is
    // never opened or emptied. The process umask can narrow the 0644 mode.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(core::say("files.file_uncreated", "创建文件失败: {reason}", {os_error_text(errno)}));
    ::close(fd);
    return core::lossy_utf8(target.string());
}

Fallible<std::string> create_named_dir(const std::string& parent, const std::string& name) {
    TRY(validate_entry_name(name));
    std::error_code ec;
    if (has_nul(parent) || !fs::is_directory(parent, ec))
        return std::unexpected(core::say("files.folder_missing", "目录不存在: {path}", {parent}));
    const std::string n = trimmed_name(name);
    fs::path target = fs::path(parent) / n;
    if (exists_no_follow(target.string()))
        return std::unexpected(core::say("files.folder_exists", "目录已存在: {name}", {n}));
    // Makes a single level, as the parent was checked above, and fails if the name has been taken
    // since; create_directory is the one that builds whole paths.
    if (::mkdir(target.c_str(), 0755) != 0)
        return std::unexpected(core::say("files.folder_uncreated", "创建目录失败: {reason}", {os_error_text(errno)}));
    return core::lossy_utf8(target.string());
}

Fallible<void> create_directory(const std::string& path) {
    const std::string p = core::trim_unicode(core::lossy_utf8(path));
    if (p.empty()) return std::unexpected(core::say("files.path_empty", "路径不能为空"));
    // A tilde is not expanded here, so "~/x" is refused like any relative path.
    if (!p.starts_with("/") || has_nul(p))
        return std::unexpected(core::say("files.absolute_only", "仅允许创建绝对路径"));
    std::error_code ec;
    // An existing folder counts as success, so the call can be repeated.
    if (fs::is_directory(p, ec)) return {};
    // Missing parents are made as well. The returned bool is ignored because false can simply mean
    // that nothing had to be created; only ec tells of failure.
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(core::say("files.folder_uncreated", "创建目录失败: {reason}", {ec.message()}));
    return {};
}

bool check_directory_exists(const std::string& path) {
    std::error_code ec;
    // Links are followed, and a failed lookup answers false, the same as a missing path or a plain
    // file.
    return !has_nul(path) && fs::is_directory(path, ec);
}

}  // namespace tarnlex::files
