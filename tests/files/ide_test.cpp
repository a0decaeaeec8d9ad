// IntelliJ IDEA launch and pictures of files: the launcher stored or found (a fake idea.sh that
// records its argument), the folder scans, thumbnails' size clamp, the icon beside the launcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/strict_base64.h"
#include "files/ide.h"
#include "files/image_codec.h"
#include "support/temp_dir.h"

namespace tarnlex::files {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// A launcher script that writes its one argument to `record`.
void fake_launcher(const fs::path& at, const fs::path& record) {
    // The script writes to a .tmp name and renames it, so the record appears whole or not at all,
    // and recorded(), which only waits for the file to exist, can't read half an argument. printf
    // '%s' adds no newline, so the record equals the argument byte for byte. The path sits between
    // single quotes in the script and must not contain one itself.
    write_file(at, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                       record.string() + "'\n");
    fs::permissions(at, fs::perms(0755));
}

// The recorded argument once the detached launcher has written it (waits on the file, bounded).
std::string recorded(const fs::path& record) {
    // At most 500 naps of 10 ms, about five seconds. A launcher that never ran gives "", which
    // fails the caller's comparison instead of hanging the suite.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(record) ? tarnlex::testing::read_file(record) : "";
}

// Turns a data URL back into pixels so the tests can check size and alpha. It uses EXPECT because
// gtest's ASSERT can't be used in a function that returns a value; a PNG that doesn't decode is
// reported and comes back as an empty image.
RgbaImage decode_data_url(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    auto bytes = core::base64::decode(url.substr(prefix.size()));
    auto image = decode_png(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    EXPECT_TRUE(image) << image.error();
    return image ? *image : RgbaImage{};
}

TEST(Idea, FoundOnPathStartsWithTheProjectAndIsRemembered) {
    TempDir dir;
    fake_launcher(dir / "bin/idea.sh", dir / "arg");
    // With both lists empty the search has only this PATH string to go by, and the fake launcher's
    // folder comes first in it.
    IdeaSearchPlaces places{(dir / "bin").string() + ":/usr/bin:/bin", {}, {}};
    auto opened = open_in_idea(dir.path().string(), std::nullopt, places);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->found, "idea.sh");
    EXPECT_EQ(recorded(dir / "arg"), dir.path().string());
    // The project folder is checked too: a usable launcher doesn't help when the path to open is
    // missing.
    EXPECT_EQ(open_in_idea((dir / "missing").string(), std::nullopt, places).error(), "路径不存在: " + (dir / "missing").string());
    EXPECT_EQ(open_in_idea(dir.path().string(), std::nullopt, IdeaSearchPlaces{"/nonexistent", {}, {}}).error(), "IDEA_NOT_FOUND");
}

// The two launchers write different records, so the record that appears tells which one was
// started.
TEST(Idea, AStoredLauncherIsUsedWithoutSearch) {
    TempDir dir;
    fake_launcher(dir / "stored/idea", dir / "arg");
    fake_launcher(dir / "bin/idea", dir / "wrong");
    IdeaSearchPlaces places{(dir / "bin").string(), {}, {}};
    auto opened = open_in_idea(dir.path().string(), (dir / "stored/idea").string(), places);
    ASSERT_TRUE(opened);
    // found is filled only when a search picked the launcher; a stored one leaves it empty, so
    // there is nothing new to remember.
    EXPECT_FALSE(opened->found);
    EXPECT_EQ(recorded(dir / "arg"), dir.path().string());
    EXPECT_FALSE(fs::exists(dir / "wrong"));
    // A stored path that is gone is an error of its own. The search doesn't step in, although
    // places would find bin/idea.
    EXPECT_EQ(open_in_idea(dir.path().string(), (dir / "gone").string(), places).error(), "IDEA_PATH_INVALID");
}

TEST(Idea, FolderScansLookTwoLevelsIntoIdeNamedFolders) {
    TempDir dir;
    write_file(dir / "tools/IntelliJ IDEA 2024/bin/idea.sh", "");
    write_file(dir / "dev/jetbrains/idea-IU/bin/idea", "");
    // The folder name fits, but the launcher lies under idea/a/b/bin, deeper than the scan goes,
    // so deep gives nothing.
    write_file(dir / "deep/idea/a/b/bin/idea.sh", "");
    EXPECT_EQ(scan_idea_dirs(dir / "tools"), dir / "tools/IntelliJ IDEA 2024/bin/idea.sh");
    EXPECT_EQ(scan_idea_dirs(dir / "dev"), std::nullopt);  // "jetbrains" is not an IDE name
    EXPECT_EQ(scan_idea_dirs(dir / "dev/jetbrains"), dir / "dev/jetbrains/idea-IU/bin/idea");
    EXPECT_EQ(scan_idea_dirs(dir / "deep"), std::nullopt);
    IdeaSearchPlaces places{"/nonexistent", {dir / "dev", dir / "tools"}, {dir / "no-such-launcher"}};
    // PATH has no launcher and dev yields none, so the search goes on to tools. One fruitless
    // folder must not end it.
    EXPECT_EQ(find_idea_executable(places), (dir / "tools/IntelliJ IDEA 2024/bin/idea.sh").string());
}

TEST(Thumbnails, SizeIsClampedAndMissingFilesRefused) {
    TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string().c_str());
    // Twice as wide as high, and zero in every byte, so the source is fully transparent and an
    // opaque thumbnail can't have copied its alpha.
    RgbaImage picture{2000, 1000, std::vector<std::uint8_t>(2000 * 1000 * 4, 0)};
    auto png = encode_png(picture);
    ASSERT_TRUE(png);
    write_file(dir / "wide.png", *png);
    struct Case {
        std::optional<std::uint32_t> size;
        std::uint32_t width, height;
    };
    // The size bounds the longer side and the other side follows the 2:1 shape: 10 is raised to 32
    // and gives 32x16, 4000 is lowered to 1024 and gives 1024x512, and no size means 256, giving
    // 256x128.
    for (const auto& c : std::vector<Case>{{10, 32, 16}, {4000, 1024, 512}, {std::nullopt, 256, 128}}) {
        auto url = shell_thumbnail((dir / "wide.png").string(), c.size);
        ASSERT_TRUE(url) << url.error();
        auto image = decode_data_url(*url);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.pixels[3], 255);  // a thumbnail comes back opaque
    }
    EXPECT_EQ(shell_thumbnail((dir / "missing.png").string(), std::nullopt).error(), "文件不存在: " + (dir / "missing.png").string());
    write_file(dir / "plain.txt", "text");
    EXPECT_EQ(shell_thumbnail((dir / "plain.txt").string(), std::nullopt).error(), "该文件没有可用缩略图");
}

TEST(Thumbnails, IdeIconIsTheLaunchersPicture) {
    TempDir dir;
    RgbaImage icon{128, 128, std::vector<std::uint8_t>(128 * 128 * 4, 0)};
    icon.pixels[3] = 200;  // one translucent pixel: transparency is kept
    write_file(dir / "ide/bin/idea.png", *encode_png(icon));
    write_file(dir / "ide/bin/idea.sh", "");
    fs::permissions(dir / "ide/bin/idea.sh", fs::perms(0755));
    fs::create_directories(dir / "path");
    // The PATH folder holds only this link and no picture, so the icon is found only if the link
    // is followed to ide/bin, where idea.png lies beside the launcher.
    fs::create_symlink(dir / "ide/bin/idea.sh", dir / "path/idea");
    auto url = ide_icon(std::nullopt, std::nullopt, (dir / "path").string());
    ASSERT_TRUE(url);
    auto image = decode_data_url(*url);
    EXPECT_EQ(image.width, 64u);
    // Byte 7 is the alpha of the second pixel. Halving 128 to the default 64 builds it from
    // transparent pixels only, so it must stay 0, where shell_thumbnail would return 255.
    EXPECT_EQ(image.pixels[7], 0);
    EXPECT_TRUE(ide_icon((dir / "ide/bin/idea.sh").string(), 32, "/nonexistent"));
    EXPECT_FALSE(ide_icon(std::nullopt, std::nullopt, "/nonexistent"));
    EXPECT_FALSE(ide_icon((dir / "path").string(), std::nullopt, "/nonexistent"));  // a folder is no launcher
}

}  // namespace
}  // namespace tarnlex::files
