/*
 * Checks a downloaded package against its signature and hands it to the installer that fits the
 * package kind. install_package copies what it needs from the finished download record, and
 * verify_package makes a private copy, checks that copy and reads the version from the signed
 * comment. The update record's install operation then runs dpkg, dnf or rpm through pkexec, or
 * renames a new AppImage over the old one. The private copy belongs to VerifiedPackage and
 * disappears with it, so an operation must be done with the file before it returns.
 */
#include "updater/install.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/say.h"
#include "core/semver.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "updater/limits.h"
#include "updater/minisign.h"

namespace tarnlex::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kInstallLogTarget = "tarnlex_lib::commands::updater_download";

// Closes the descriptor on every way out of a scope. Copying is forbidden, because two owners
// would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        // A write may accept fewer bytes than asked, so the pointer and the count move on by what
        // was taken. On failure errno is left for the caller's message.
        ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        data += put, n -= static_cast<std::size_t>(put);
    }
    return true;
}

Fallible<std::string> random_name() { return core::as_message(core::new_uuid_v4()); }

// A fresh 0700 folder of ours for one package copy.
Fallible<fs::path> fresh_private_folder() {
    fs::path base = TRY(core::private_temp_subdir("updates"));
    // The random name gives each package its own folder, which lets ~VerifiedPackage delete the
    // folder whole.
    fs::path folder = base / TRY(random_name());
    TRY(core::ensure_strict_private_dir(folder));
    return folder;
}

// Legacy signatures cover the data itself: the private copy is mapped, not read into memory.
Fallible<void> verify_mapped(const minisign::PublicKey& key, const minisign::Signature& sig, int fd, std::uint64_t size) {
    // mmap refuses a length of zero, so an empty package is checked as empty data.
    if (size == 0) return minisign::verify(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(core::say("updater.unmapped", "无法映射更新包：{reason}", {errno_text()}));
    // The result is held until the mapping is released, since verification reads straight from it.
    auto result = minisign::verify(key, sig, std::span(static_cast<const std::uint8_t*>(map), size));
    ::munmap(map, size);
    return result;
}

// The file name of a URL: its last path segment, without query or fragment.
std::string url_file_name(std::string_view url) {
    // For "files/app.deb?x=1" this leaves "files/app.deb", and the name is "app.deb". The query
    // goes first, so a slash inside it is not taken for a path separator.
    url = url.substr(0, url.find_first_of("?#"));
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The version a field of the comment names: "1.2.3", "v1.2.3" or "version:1.2.3".
std::optional<std::string> version_in(std::string_view field) {
    // Both prefixes may occur together: "version:v1.2.3" gives "1.2.3". The text is returned as
    // written, without the prefixes, and not rebuilt from the parsed version.
    if (field.starts_with("version:")) field.remove_prefix(8);
    if (field.starts_with("v")) field.remove_prefix(1);
    if (field.empty() || !core::parse_semver(field)) return std::nullopt;
    return std::string(field);
}

}  // namespace

// Finds the version in a signature's trusted comment. A field that is itself a version wins over
// one inside a file name, even when it comes later: "file:app_1.2.3_amd64.deb version:1.2.4" gives
// "1.2.4". Without such a field, the file name's version is used, and without either there is
// none.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    std::optional<std::string> from_file;
    for (std::size_t at = 0; at < trusted_comment.size();) {
        // The last field has no separator after it, so its end is the text's length, and the step
        // past it ends the loop. Two spaces in a row give an empty field, which version_in
        // rejects.
        const auto end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
        const auto field = trusted_comment.substr(at, end - at);
        at = end + 1;
        if (!field.starts_with("file:")) {
            if (auto version = version_in(field)) return version;
            continue;
        }
        const auto file = field.substr(5);
        // Tries the pieces between underscores and stops at the first version, so
        // "app_1.2.3_amd64.deb" is read as "app" and then "1.2.3". A version found in an earlier
        // file field is kept.
        for (std::size_t p = 0; p <= file.size() && !from_file;) {
            const auto cut = std::min(file.find('_', p), file.size());
            from_file = version_in(file.substr(p, cut - p));
            p = cut + 1;
        }
    }
    return from_file;
}

// Removes the folder along with the file, so the file must sit in a folder of its own, as
// verify_package arranges. Errors are ignored, since a destructor has nobody to report them to.
VerifiedPackage::~VerifiedPackage() {
    if (file.empty()) return;
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
}

Fallible<std::string> decode_base64_text(std::string_view text, std::string_view label) {
    // Trimmed first, so that whitespace around the text, such as a final newline, does not spoil
    // the decoding.
    auto bytes = core::base64::decode(core::trim(text));
    if (!bytes) return std::unexpected(core::say("updater.base64_failed", "{what} base64 解码失败：{reason}", {label, bytes.error()}));
    std::string out(bytes->begin(), bytes->end());
    if (auto bad = core::first_invalid_utf8(out))
        return std::unexpected(core::say("updater.not_utf8", "{what} 不是合法 UTF-8 文本：第 {byte} 字节无效", {label, std::to_string(*bad)}));
    return out;
}

Fallible<VerifiedPackage> verify_package(const fs::path& part_path, std::string_view pubkey_text,
                                         std::string_view signature_text, const Announced& announced) {
    // The opened file stays readable through this descriptor even if the part file is deleted or
    // replaced during the copy.
    Fd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::unexpected(core::say("updater.package_unread", "读取更新包失败（{path}）：{reason}", {part_path.string(), errno_text()}));
    const std::string key_text = TRY(decode_base64_text(pubkey_text, core::say("updater.public_key", "更新公钥")));
    auto key = minisign::parse_public_key(key_text);
    if (!key) return std::unexpected(core::say("updater.key_malformed", "更新公钥格式非法：{reason}", {key.error()}));
    const std::string sig_text = TRY(decode_base64_text(signature_text, core::say("updater.signature", "更新包签名")));
    auto sig = minisign::parse_signature(sig_text);
    if (!sig) return std::unexpected(core::say("updater.signature_malformed", "更新包签名格式非法：{reason}", {sig.error()}));

    // The copy is made first and checked after: what is installed is what was checked, whatever
    // happens to the part file meanwhile.
    const fs::path folder = TRY(fresh_private_folder());
    // Owns the folder from here on, so each failing return below also deletes the unfinished copy.
    // A part file "1.2.3_x.part" becomes "1.2.3_x.pkg".
    VerifiedPackage package(folder / part_path.filename().replace_extension(".pkg"), 0);
    // Opened for reading as well as writing, because verify_mapped maps this same descriptor.
    // O_EXCL insists on creating a new file.
    Fd out(::open(package.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) return std::unexpected(core::say("updater.copy_uncreated", "创建更新包副本失败：{reason}", {errno_text()}));
    minisign::Blake2b512 hash;
    std::vector<std::uint8_t> buffer(limits::kCopyChunkBytes);
    while (true) {
        ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(core::say("updater.package_unread", "读取更新包失败（{path}）：{reason}", {part_path.string(), errno_text()}));
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        // The hash takes the same buffer that is written to the copy, so one pass does both, and
        // the part file is not read again.
        if (sig->prehashed) hash.update(std::span(buffer.data(), n));
        if (!write_all(out.fd, buffer.data(), n)) return std::unexpected(core::say("updater.copy_unwritten", "写入更新包副本失败：{reason}", {errno_text()}));
        package.size += n;
    }
    if (::fsync(out.fd) != 0) return std::unexpected(core::say("updater.copy_unwritten", "写入更新包副本失败：{reason}", {errno_text()}));
    // A prehashed signature is checked against the finished digest; any other needs the data
    // itself, read back from the copy.
    auto verified = sig->prehashed ? minisign::verify(*key, *sig, hash.finish()) : verify_mapped(*key, *sig, out.fd, package.size);
    if (!verified) return std::unexpected(core::say("updater.signature_bad", "更新包签名校验不通过（文件可能损坏或被篡改）：{reason}", {verified.error()}));
    // The comment is covered by the global signature checked above, so it says what was signed;
    // the manifest and the URL's file name are anyone's to write.
    auto version = signed_version(sig->trusted_comment);
    // A valid signature alone would also accept an older signed package, so the signed version
    // must equal the announced one. The comparison is by text, after version_in has dropped a
    // leading "v" from the signed side.
    if (!version || *version != announced.version)
        return std::unexpected(core::say("updater.comment_mismatch",
                                         "更新包签名的可信注释「{comment}」没有写明版本 {version}，不是这次公布的安装包",
                                         {core::strip_controls(sig->trusted_comment), announced.version}));
    package.version = std::move(*version);
    return package;
}

InstallerRunner default_installer_runner() {
    return [](const std::vector<std::string>& argv) -> Fallible<void> {
        // An empty argument list makes at() throw; the operations below pass a program name first.
        core::Command cmd = core::hidden_command(argv.at(0));
        for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
        cmd.max_output_bytes = 64 * 1024;
        auto ran = core::run_hidden(cmd, limits::kInstallerTimeout);
        if (!ran) return std::unexpected(ran.error().message);
        if (!ran->success()) {
            // Standard error usually holds the reason; standard output is used when the former is
            // empty.
            auto why = core::trim(ran->stderr_data.empty() ? ran->stdout_data : ran->stderr_data);
            return std::unexpected(core::say("updater.installer_failed", "安装程序退出码 {code}：{reason}", {std::to_string(ran->exit_code), why}));
        }
        return {};
    };
}

namespace {

// The new AppImage goes beside the running one and is renamed over it, so the file is whole or
// untouched.
Fallible<void> replace_appimage(const VerifiedPackage& package, const fs::path& target) {
    // An empty target means that neither the caller nor the environment named an AppImage to
    // replace.
    if (target.empty()) return std::unexpected(core::say("updater.no_appimage", "找不到正在运行的 AppImage（APPIMAGE 未设置）"));
    Fd in(::open(package.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::unexpected(core::say("updater.copy_unread", "读取更新包副本失败：{reason}", {errno_text()}));
    // The temporary file shares the target's folder because a rename works only within one file
    // system. The random part keeps two attempts from meeting on one name.
    const fs::path temp = target.parent_path() / fmt::format(".{}.{}.new", target.filename().string(), TRY(random_name()));
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (out.fd < 0) return std::unexpected(core::say("updater.target_unwritten", "无法在 {folder} 写入新版本：{reason}", {target.parent_path().string(), errno_text()}));
    // Removes the unfinished file on the error paths below. Callers build the message before the
    // call, so the removal cannot change the errno it reports.
    auto fail = [&](std::string why) -> Fallible<void> {
        std::error_code ec;
        fs::remove(temp, ec);
        return std::unexpected(std::move(why));
    };
    std::vector<std::uint8_t> buffer(limits::kCopyChunkBytes);
    while (true) {
        ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(fmt::format("读取更新包副本失败：{}", errno_text()));
        if (got == 0) break;
        if (!write_all(out.fd, buffer.data(), static_cast<std::size_t>(got))) return fail(fmt::format("写入新版本失败：{}", errno_text()));
    }
    // The final mode is set explicitly, because the umask can cut down the mode given to open. The
    // data is flushed before the rename, so that a crash does not leave the target's name on a
    // half-written file.
    if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return fail(fmt::format("写入新版本失败：{}", errno_text()));
    // The rename swaps the name in one step; a process still running from the old file keeps that
    // file open.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(fmt::format("替换 {} 失败：{}", target.string(), errno_text()));
    return {};
}

}  // namespace

// Chooses what installing means for this build and returns it as a function; nothing is run or
// replaced until that function is called with a verified package.
InstallOperation make_install_operation(std::optional<PackageKind> kind, InstallerRunner runner,
                                        std::optional<fs::path> appimage) {
    if (!kind)
        return [](const VerifiedPackage&) -> Fallible<void> {
            return std::unexpected(core::say("updater.source_build", "这是从源码构建的版本，没有安装包类型，无法自动安装更新"));
        };
    if (*kind == PackageKind::Deb)
        return [runner = std::move(runner)](const VerifiedPackage& package) -> Fallible<void> {
            // pkexec asks for the root rights that dpkg needs to install a package.
            return runner({"pkexec", "dpkg", "-i", package.file.string()});
        };
    // dnf brings in what a newer release newly depends on; rpm alone would refuse it.
    if (*kind == PackageKind::Rpm)
        return [runner = std::move(runner)](const VerifiedPackage& package) -> Fallible<void> {
            // getenv answers null for an unset variable, which is searched as an empty path and
            // leads to rpm.
            const char* path = std::getenv("PATH");
            if (core::find_in_path("dnf", path ? path : ""))
                return runner({"pkexec", "dnf", "install", "-y", package.file.string()});
            return runner({"pkexec", "rpm", "-U", package.file.string()});
        };
    return [appimage = std::move(appimage)](const VerifiedPackage& package) -> Fallible<void> {
        // A path given by the caller wins. APPIMAGE is accepted only when absolute; otherwise the
        // target stays empty and replace_appimage refuses it.
        fs::path target;
        if (appimage) target = *appimage;
        else if (const char* env = std::getenv("APPIMAGE"); env && *env == '/') target = env;
        return replace_appimage(package, target);
    };
}

Fallible<void> install_package(UpdaterDownloadState& state, std::uint32_t rid, const std::optional<std::string>& pubkey,
                               std::string_view config_file, bool allow_downgrade) {
    fs::path part;
    std::string signature;
    Announced announced;
    {
        // The lock covers just the copying of the record's fields. Checking and installing can
        // take long and run without it, so they do not hold up progress or pause.
        std::lock_guard lock(state.mu);
        const auto& r = state.record;
        if (r.snapshot.status != DlStatus::Done) return std::unexpected(core::say("updater.not_downloaded", "更新包尚未下载完成，无法安装"));
        if (!r.part_path) return std::unexpected(core::say("updater.path_lost", "更新包路径丢失，请重新下载"));
        part = *r.part_path, signature = r.signature;
        // Version, path and signature are read under one lock, so they describe the same download.
        announced = Announced{r.snapshot.version, url_file_name(r.snapshot.url)};
    }
    if (!pubkey) return std::unexpected(core::say("updater.no_pubkey", "{file} 缺少 plugins.updater.pubkey，无法校验更新包签名", {config_file}));
    // The package lives until this function returns, which keeps its file in place while the
    // installer runs.
    VerifiedPackage package = TRY(verify_package(part, *pubkey, signature, announced));
    core::log::info(kInstallLogTarget, "[updater] v{} 签名校验通过，开始安装（{} 字节）", announced.version, package.size);
    // Looked up after verification, so an update released meanwhile is noticed before anything is
    // installed.
    auto record = find_record(rid);
    if (!record) return std::unexpected(core::say("updater.record_gone", "拿不到更新信息（rid={rid}，可能已被释放）：{reason}", {std::to_string(rid), record.error()}));
    if (!(*record)->install) return std::unexpected(core::say("updater.no_install", "这个更新没有安装操作"));
    // The version the package's signature names, not the manifest's.
    const auto next = core::parse_semver(package.version);
    const auto running = core::parse_semver((*record)->current_version);
    if (!next) return std::unexpected(core::say("updater.bad_package_version", "更新包的版本号无效：{version}", {package.version}));
    // Going from 1.5.0 to 1.4.0 compares below zero and needs allow_downgrade; installing 1.5.0
    // again compares as zero and passes.
    if (running && core::compare_semver(*next, *running) < 0 && !allow_downgrade)
        return std::unexpected(core::say("updater.downgrade",
                                         "更新包版本 {version} 低于当前版本 {current}，不会降级安装；确需降级请明确选择降级",
                                         {package.version, (*record)->current_version}));
    return (*record)->install(package);
}

}  // namespace tarnlex::updater
