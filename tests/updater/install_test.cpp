// Verification with keys and signatures made by the real minisign tool, and the install of
// exactly the verified bytes: the AppImage replaced whole, the deb installer handed a private
// copy.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "core/child_process.h"
#include "core/strict_base64.h"
#include "support/temp_dir.h"
#include "updater/install.h"

namespace tarnlex::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The encoder takes unsigned bytes, so the text is viewed in place as `uint8_t` without a copy.
// The length is passed explicitly, so a zero byte inside the text does not end it.
std::string b64(const std::string& text) {
    return core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `argv[0]` is the program, so the list must not be empty. A result without a value and a command
// that exits with failure both come back as false, so callers cannot tell them apart.
bool run(std::vector<std::string> argv) {
    core::Command cmd = core::hidden_command(argv[0]);
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
    auto r = core::run_hidden(cmd, std::chrono::seconds(60));
    return r && r->success();
}

// gtest builds a new fixture for each test, so each one starts with its own directory, fresh key
// pairs and an unchanged package.
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in `SetUp` returns at once and keeps the test body from running, so a machine
        // without the tool reports skipped tests, not failed ones.
        if (!run({"minisign", "-v"})) GTEST_SKIP() << "the minisign tool is not installed (Debian package minisign)";
        // Two pairs let a test sign with one key and check with the other. `-W` creates the secret
        // key without a password, which keeps minisign from stopping at a prompt.
        for (const char* name : {"a", "b"})
            ASSERT_TRUE(run({"minisign", "-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
                             (dir / (std::string(name) + ".key")).string()}));
        package = dir / "updates/9.1.0_linux-x86_64.part";
        // The package is 300 * 1024 + 3 = 307203 bytes. The odd tail makes a copy cut at a whole
        // KiB compare unequal.
        write_file(package, std::string(300 * 1024, 'q') + "end");
    }

    // The signature text of the package, base64 as the manifest carries it.
    std::string sign(const char* key, bool legacy = false, const char* comment = "timestamp:1\tfile:tarnlex_9.1.0_amd64.deb") {
        // Each call writes the same signature file, but the text is returned by value, so
        // signatures taken earlier stay usable after a later call.
        const fs::path sig = dir / "pkg.minisig";
        std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / (std::string(key) + ".key")).string(), "-m",
                                         package.string(), "-x", sig.string(), "-t", comment};
        // The legacy format signs the file's bytes themselves, the newer one a BLAKE2b hash of
        // them, so the verifier has to handle both.
        if (legacy) argv.push_back("-l");
        // The `ASSERT_` macros return without a value and would not compile in a function that
        // returns a string, hence `EXPECT_TRUE`.
        EXPECT_TRUE(run(argv));
        return b64(read_file(sig));
    }
    std::string pubkey(const char* key) { return b64(read_file(dir / (std::string(key) + ".pub"))); }

    testing::TempDir dir;
    fs::path package;
    // Version and file name agree with the default trusted comment of `sign`, so a plain
    // `sign("a")` passes the version check and a test changes only what it wants refused.
    const Announced announced{"9.1.0", "tarnlex_9.1.0_amd64.deb"};
};

TEST_F(VerifyTest, SignaturesOfTheOwnersKeyPassOthersFail) {
    const std::string bytes = read_file(package);
    for (bool legacy : {false, true}) {
        auto ok = verify_package(package, pubkey("a"), sign("a", legacy), announced);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(read_file(ok->file), bytes);
        // The result names a second file, not the download. With mode 0600 in a 0700 directory,
        // other ordinary accounts cannot exchange it between the check and the install.
        EXPECT_NE(ok->file, package);
        EXPECT_EQ(testing::mode_of(ok->file), 0600u);
        EXPECT_EQ(testing::mode_of(ok->file.parent_path()), 0700u);
    }
    // A key with line breaks and blanks around its base64 text.
    EXPECT_TRUE(verify_package(package, "\n  " + pubkey("a") + " \r\n", sign("a"), announced));

    // Only this start of the message is compared, because the detail after it depends on which
    // step of the verification failed.
    const std::string bad = "更新包签名校验不通过（文件可能损坏或被篡改）：";
    auto other_key = verify_package(package, pubkey("b"), sign("a"), announced);
    ASSERT_FALSE(other_key);
    EXPECT_TRUE(other_key.error().starts_with(bad)) << other_key.error();

    // A changed trusted comment no longer matches its global signature.
    const auto sig_bytes = core::base64::decode(sign("a")).value();
    // The signature travels as base64, so the forgery decodes it, edits the text and encodes it
    // again. Both strings have 11 characters, so a single digit changes and the layout stays
    // valid.
    std::string forged(sig_bytes.begin(), sig_bytes.end());
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    auto comment = verify_package(package, pubkey("a"), b64(forged), announced);
    ASSERT_FALSE(comment);
    EXPECT_TRUE(comment.error().starts_with(bad)) << comment.error();

    // `sign` reads the package as it is on disk, so both signatures must be made before the file
    // is changed below. Made later, they would match the changed bytes.
    const std::string signatures[] = {sign("a"), sign("a", true)};
    std::string changed = bytes;
    // Flipping the lowest bit turns the 'q' at offset 1000 into 'p'. The length stays the same, so
    // only the signature can reveal the change.
    changed[1000] ^= 1;
    write_file(package, changed);
    for (const auto& good : signatures) {
        auto tampered = verify_package(package, pubkey("a"), good, announced);
        ASSERT_FALSE(tampered);
        EXPECT_TRUE(tampered.error().starts_with(bad)) << tampered.error();
    }
}

// The trusted comment is signed with the package: the version it names is the package's, and it
// must be the announced one, so a validly signed package of another version cannot be handed out
// under this one's name (the manifest and the URL's file name are anyone's to write).
TEST_F(VerifyTest, TheVersionIsTheOneTheTrustedCommentSigns) {
    // An empty `version` means the comment names none. A tab or a blank may separate the fields, a
    // pre-release suffix stays part of the version, and "9.1.0x" does not count as one.
    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"timestamp:1\tfile:tarnlex_9.1.0_amd64.deb", "9.1.0"},
        {"timestamp:1\tfile:Tarnlex_9.1.0_amd64.AppImage", "9.1.0"},
        {"timestamp:1 file:tarnlex_9.1.0_amd64.deb", "9.1.0"},
        {"version:9.1.0", "9.1.0"},
        {"v9.1.0", "9.1.0"},
        {"timestamp:1\tfile:tarnlex_9.0.0_amd64.deb", "9.0.0"},
        {"timestamp:1\tfile:tarnlex_9.1.0-rc.1_amd64.deb", "9.1.0-rc.1"},
        {"file:tarnlex_9.0.0_amd64.deb version:9.1.0", "9.1.0"},  // a version field says it outright
        {"timestamp:1\tfile:release.bin", std::nullopt},
        {"timestamp:1\tfile:", std::nullopt},
        {"signature from minisign secret key", std::nullopt},
        {"timestamp:9.1.0x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;

    auto named = verify_package(package, pubkey("a"), sign("a"), announced);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->version, "9.1.0");

    // A signed 9.0.0 announced as 9.1.0, even under the file name its comment signs.
    const std::string older_sig = sign("a", false, "timestamp:1\tfile:tarnlex_9.0.0_amd64.deb");
    for (const Announced& as : {announced, Announced{"9.1.0", "tarnlex_9.0.0_amd64.deb"}}) {
        auto older = verify_package(package, pubkey("a"), older_sig, as);
        ASSERT_FALSE(older) << as.file;
        // The tab of the signed comment appears as a blank in the message.
        EXPECT_EQ(older.error(), "更新包签名的可信注释「timestamp:1 file:tarnlex_9.0.0_amd64.deb」没有写明版本 9.1.0，不是这次公布的安装包");
    }
    // The announced file name equals the signed one here, yet the package is refused: the
    // announced version never fills in for one the comment leaves out.
    auto unnamed = verify_package(package, pubkey("a"), sign("a", false, "timestamp:1\tfile:release.bin"), Announced{"9.1.0", "release.bin"});
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "更新包签名的可信注释「timestamp:1 file:release.bin」没有写明版本 9.1.0，不是这次公布的安装包");
}

TEST_F(VerifyTest, BadTextsAreLabelled) {
    const std::string sig = sign("a");
    // Each pair is a key text and a signature text with one of them broken: at the base64, at the
    // UTF-8 or at the minisign layout. "AAAA" is proper base64 but gives only 3 bytes, too few for
    // a key.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"not base64!", sig}, "更新公钥 base64 解码失败："},
        {{pubkey("a"), "###"}, "更新包签名 base64 解码失败："},
        {{b64("\xff\xfe"), sig}, "更新公钥 不是合法 UTF-8 文本："},
        {{b64("untrusted comment: x\nAAAA\n"), sig}, "更新公钥格式非法："},
        {{pubkey("a"), b64("just one line\n")}, "更新包签名格式非法："},
    };
    for (const auto& [in, prefix] : cases) {
        auto r = verify_package(package, in.first, in.second, announced);
        ASSERT_FALSE(r) << prefix;
        EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    }
    // Key and signature are good here, so the error can come only from reading the file.
    auto missing = verify_package(dir / "gone.part", pubkey("a"), sig, announced);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取更新包失败（" + (dir / "gone.part").string() + "）：")) << missing.error();
}

TEST_F(VerifyTest, InstallsExactlyTheVerifiedBytes) {
    const std::string bytes = read_file(package);
    auto state = std::make_shared<UpdaterDownloadState>();
    // Puts the shared record into the given status, not just a finished one. The fields are
    // written under the state's mutex, and the package is signed anew from its present bytes.
    auto finished = [&](DlStatus status) {
        std::lock_guard lock(state->mu);
        state->record.snapshot.status = status;
        state->record.snapshot.version = "9.1.0";
        state->record.part_path = package;
        state->record.signature = sign("a");
    };

    // The deb installer gets a private copy, never the part file.
    std::vector<std::string> argv_seen;
    // The copy has to be read inside the runner, since it is gone once `install_package` returns.
    std::string copy_seen;
    UpdateRecord deb;
    // This runner takes the place of the real command, so nothing is installed. It gets the whole
    // command line, with the package path as the last word.
    deb.install = make_install_operation(PackageKind::Deb, [&](const std::vector<std::string>& argv) -> Fallible<void> {
        argv_seen = argv;
        copy_seen = read_file(argv.back());
        return {};
    });
    const auto deb_rid = keep_record(std::move(deb));
    // Part file, signature and key are all valid in these rounds, so the status alone causes the
    // refusal.
    for (auto status : {DlStatus::Idle, DlStatus::Downloading, DlStatus::Paused, DlStatus::Failed}) {
        finished(status);
        EXPECT_EQ(install_package(*state, deb_rid, pubkey("a"), "x.json").error(), "更新包尚未下载完成，无法安装");
    }
    finished(DlStatus::Done);
    // Without a key the install stops with an error and does not go on unverified. The last
    // argument only supplies the config name shown in the message.
    EXPECT_EQ(install_package(*state, deb_rid, std::nullopt, "tarnlex.conf.json").error(),
              "tarnlex.conf.json 缺少 plugins.updater.pubkey，无法校验更新包签名");
    ASSERT_TRUE(install_package(*state, deb_rid, pubkey("a"), "x.json"));
    // Three fixed words and the path make four. The path differs from run to run, so it is split
    // off and checked apart from the others.
    ASSERT_EQ(argv_seen.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(argv_seen.begin(), argv_seen.end() - 1)), (std::vector<std::string>{"pkexec", "dpkg", "-i"}));
    EXPECT_NE(fs::path(argv_seen.back()), package);
    EXPECT_EQ(copy_seen, bytes);
    EXPECT_FALSE(fs::exists(argv_seen.back()));  // the private copy goes after the install

    // An RPM installs through dnf where there is one, which brings in new dependencies, else rpm.
    for (bool with_dnf : {true, false}) {
        const fs::path bin = dir / (with_dnf ? "bin-dnf" : "bin-rpm");
        write_file(bin / (with_dnf ? "dnf" : "rpm"), "#!/bin/sh\n");
        ::chmod((bin / (with_dnf ? "dnf" : "rpm")).c_str(), 0755);
        // `PATH` now lists only this directory, so a dnf or rpm of the host cannot decide the
        // case. It hides minisign too, so the loop relies on the signature recorded earlier and
        // must not call `sign`.
        testing::ScopedEnv path("PATH", bin.c_str());
        std::vector<std::string> rpm_argv;
        UpdateRecord rpm;
        rpm.install = make_install_operation(PackageKind::Rpm, [&](const std::vector<std::string>& argv) -> Fallible<void> {
            rpm_argv = argv;
            EXPECT_EQ(read_file(argv.back()), bytes);
            return {};
        });
        ASSERT_TRUE(install_package(*state, keep_record(std::move(rpm)), pubkey("a"), "x.json"));
        ASSERT_FALSE(rpm_argv.empty());
        EXPECT_EQ((std::vector<std::string>(rpm_argv.begin(), rpm_argv.end() - 1)),
                  with_dnf ? (std::vector<std::string>{"pkexec", "dnf", "install", "-y"})
                           : (std::vector<std::string>{"pkexec", "rpm", "-U"}));
        EXPECT_NE(fs::path(rpm_argv.back()), package);
    }

    // The AppImage is replaced whole, executable.
    const fs::path appimage = dir / "apps/Tarnlex.AppImage";
    // The old content differs from the package, so finding the package's bytes here later proves
    // the replacement.
    write_file(appimage, "old version");
    UpdateRecord app;
    app.install = make_install_operation(PackageKind::AppImage, default_installer_runner(), appimage);
    const auto app_rid = keep_record(std::move(app));
    ASSERT_TRUE(install_package(*state, app_rid, pubkey("a"), "x.json"));
    EXPECT_EQ(read_file(appimage), bytes);
    // The verified copy has mode 0600, so the install has to set the executable mode itself.
    EXPECT_EQ(testing::mode_of(appimage), 0755u);
    // One entry in the directory means that no temporary or backup file stays beside the AppImage.
    EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);

    // A build from source names no installer.
    UpdateRecord source;
    // An unknown package kind still yields an operation. The error appears when it is run, not
    // when it is made.
    source.install = make_install_operation(std::nullopt);
    const auto source_rid = keep_record(std::move(source));
    EXPECT_EQ(install_package(*state, source_rid, pubkey("a"), "x.json").error(), "这是从源码构建的版本，没有安装包类型，无法自动安装更新");

    // A tampered part file never reaches the installer; a released rid is named after the check.
    release_record(source_rid);
    EXPECT_EQ(install_package(*state, source_rid, pubkey("a"), "x.json").error(),
              "拿不到更新信息（rid=" + std::to_string(source_rid) + "，可能已被释放）：resource id invalid");
    // The list still holds the command of the earlier deb install. Unless it is cleared, the
    // emptiness check below could not show that the runner was left alone.
    argv_seen.clear();
    std::string changed = bytes;
    changed[0] ^= 1;
    write_file(package, changed);
    EXPECT_TRUE(install_package(*state, deb_rid, pubkey("a"), "x.json").error().starts_with("更新包签名校验不通过"));
    EXPECT_TRUE(argv_seen.empty());
    release_record(deb_rid);
    release_record(app_rid);

    // A package older than the running version is installed only when the user asks for it.
    write_file(package, bytes);
    UpdateRecord downgrade;
    downgrade.current_version = "9.2.0";
    downgrade.install = make_install_operation(PackageKind::Deb, [&](const std::vector<std::string>& argv) -> Fallible<void> {
        argv_seen = argv;
        return {};
    });
    const auto down_rid = keep_record(std::move(downgrade));
    EXPECT_EQ(install_package(*state, down_rid, pubkey("a"), "x.json").error(),
              "更新包版本 9.1.0 低于当前版本 9.2.0，不会降级安装；确需降级请明确选择降级");
    EXPECT_TRUE(argv_seen.empty());
    // The same record serves again after the refusal, so a refused install does not use it up. The
    // final `true` permits going from 9.2.0 down to 9.1.0.
    EXPECT_TRUE(install_package(*state, down_rid, pubkey("a"), "x.json", true));
    EXPECT_FALSE(argv_seen.empty());
    release_record(down_rid);
}

}  // namespace
}  // namespace tarnlex::updater
