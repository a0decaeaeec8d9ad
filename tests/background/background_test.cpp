// The backgrounds folder: the path guard, retention by sort key, stored copies and data, the
// data URL's type, and the folder's links and pictures still being written left alone.
#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "background/background.h"
#include "background/presets.h"
#include "support/temp_dir.h"

namespace tarnlex::background {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Sets a file's modification time to ms milliseconds after the epoch.
void set_mtime(const fs::path& p, std::int64_t ms) {
    // The array holds the access time first and the modification time second, and both get the
    // same value. Milliseconds are split into whole seconds and nanoseconds, so 1005 becomes 1 s
    // and 5,000,000 ns. ASSERT_EQ returns from this helper alone; the calling test runs on.
    timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Backgrounds, TheGuardKeepsEveryPathInsideTheFolder) {
    testing::TempDir dir;
    const fs::path folder = dir / "backgrounds";
    write_file(folder / "bg_1.png", "a");
    write_file(dir / "outside.png", "secret");
    write_file(dir / "backgrounds-old/x.png", "old");
    // By name the link lies inside the folder while its target lies outside, so a check of the
    // path text alone would accept it. The guard has to resolve it first.
    fs::create_symlink(dir / "outside.png", folder / "link.png");
    const std::string outside = "只能操作应用数据目录内的背景图";
    struct Case {
        fs::path path;
        std::string error;  // empty: allowed
    } cases[] = {
        {folder / "bg_1.png", ""},
        {folder / ".." / "outside.png", outside},
        {folder / "link.png", outside},
        {dir.path() / "backgrounds-old" / "x.png", outside},  // a name prefix is not a folder prefix
        {folder / "missing.png", "图片不存在: "},
    };
    for (const auto& c : cases) {
        auto r = ensure_in_backgrounds_dir(dir.path(), c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.path;
            // Just one case is allowed, so the expected path can be fixed. Both sides are
            // canonical because the temporary directory may itself be reached through a link.
            EXPECT_EQ(*r, fs::canonical(folder / "bg_1.png"));
        } else {
            ASSERT_FALSE(r) << c.path;
            // A prefix is compared because the missing-file message goes on with the path.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
    EXPECT_EQ(delete_background_image(dir.path(), (folder / "link.png").string()).error(), outside);
    EXPECT_EQ(read_file(dir / "outside.png"), "secret");
    // The link is neither listed nor removed by a clear.
    ASSERT_TRUE(clear_background_image(dir.path()));
    // is_symlink looks at the link itself, whereas exists would follow it to outside.png.
    EXPECT_TRUE(fs::is_symlink(folder / "link.png"));
    EXPECT_FALSE(fs::exists(folder / "bg_1.png"));
    EXPECT_EQ(read_file(dir / "outside.png"), "secret");
}

// Ten listed pictures exist before the store: eight bg_ names, the preset and mine.webp. The
// eleventh pushes out the lowest key. A bg_ file takes its key from the number in its name, the
// other two from their modification time in milliseconds.
TEST(Backgrounds, StoringKeepsTheTenWithTheHighestSortKeys) {
    testing::TempDir dir;
    const fs::path folder = dir / "backgrounds";
    for (int i = 1; i <= 8; ++i) write_file(folder / fmt::format("bg_{}.png", 1000 + i), "x");
    write_file(folder / "preset_warm-dawn-0a1b2c3d.jpg", "p");
    set_mtime(folder / "preset_warm-dawn-0a1b2c3d.jpg", 500);  // older than every bg_ name
    write_file(folder / "mine.webp", "m");
    set_mtime(folder / "mine.webp", 1005);
    // A picture still being written, under its hidden name: neither listed nor counted nor pruned.
    write_file(folder / ".bg_1.png.tmp.AbC123", "half");
    write_file(dir / "Cat.JPG", "jpeg bytes");
    auto stored = set_background_image(dir.path(), (dir / "Cat.JPG").string());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->ends_with(".jpg"));
    EXPECT_TRUE(fs::path(*stored).filename().string().starts_with("bg_"));
    EXPECT_EQ(read_file(*stored), "jpeg bytes");
    auto list = list_background_images(dir.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 10u);
    // The list runs from the highest key to the lowest, so the picture just stored comes first.
    EXPECT_EQ(list->front(), *stored);
    EXPECT_FALSE(fs::exists(folder / "preset_warm-dawn-0a1b2c3d.jpg"));  // the lowest key went
    EXPECT_TRUE(fs::exists(folder / "mine.webp"));
    // The bg_ files were written just now, so by modification time mine.webp would come last.
    // bg_1001.png at the end shows that the number in the name counts instead.
    EXPECT_EQ(fs::path(list->back()).filename(), "bg_1001.png");
    EXPECT_TRUE(fs::exists(folder / ".bg_1.png.tmp.AbC123"));
}

TEST(Backgrounds, FormatsDataAndTypes) {
    testing::TempDir dir;
    write_file(dir / "noext", "x");
    write_file(dir / "a.tiff", "x");
    EXPECT_EQ(set_background_image(dir.path(), (dir / "noext").string()).error(), "不支持的图片格式: （支持 png/jpg/webp/gif/bmp/avif）");
    EXPECT_EQ(set_background_image(dir.path(), (dir / "a.tiff").string()).error(), "不支持的图片格式: tiff（支持 png/jpg/webp/gif/bmp/avif）");
    EXPECT_EQ(set_background_image(dir.path(), (dir / "gone.png").string()).error(), "图片不存在: " + (dir / "gone.png").string());
    // "aGk=" is valid base64, so the type alone causes this refusal. The message shows it in lower
    // case.
    EXPECT_EQ(set_background_image_from_data(dir.path(), "aGk=", "TIFF").error(), "不支持的图片格式: tiff");
    EXPECT_TRUE(set_background_image_from_data(dir.path(), "a!b", "png").error().starts_with("图片数据解析失败: "));
    // Bare base64 and a whole data URL must decode to the same bytes, and the type "PNG" must
    // become a lower-case extension.
    for (const char* data : {"aGVsbG8=", "data:image/png;base64,aGVsbG8="}) {
        auto path = set_background_image_from_data(dir.path(), data, "PNG");
        ASSERT_TRUE(path) << path.error();
        EXPECT_TRUE(path->ends_with(".png"));
        EXPECT_EQ(read_file(*path), "hello");
    }
    const std::pair<const char*, const char*> types[] = {{"a.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"a.webp", "image/webp"},
                                                         {"a.GIF", "image/gif"},   {"a.bmp", "image/bmp"},   {"a.avif", "image/avif"},
                                                         {"noext", "image/png"},   {"a.png", "image/png"}};
    for (auto [name, mime] : types) EXPECT_EQ(mime_of(name), mime) << name;
    write_file(dir / "backgrounds/shot.JPEG", "hello");
    EXPECT_EQ(read_background_image_base64(dir.path(), (dir / "backgrounds/shot.JPEG").string()), "data:image/jpeg;base64,aGVsbG8=");
}

// Neither instance-2 nor its backgrounds folder exists here, so both levels have to be created.
// Listing then succeeds with no entries.
TEST(Backgrounds, ClearOnAMissingFolderMakesIt) {
    testing::TempDir dir;
    ASSERT_TRUE(clear_background_image(dir.path() / "instance-2"));
    EXPECT_TRUE(fs::is_directory(dir / "instance-2/backgrounds"));
    EXPECT_TRUE(list_background_images(dir.path() / "instance-2")->empty());
}

TEST(Backgrounds, PresetsAreFullSizeBaselineJpegsUnderNamesOfTheirBytes) {
    // The hash is 64-bit FNV-1a with its two halves joined by XOR. Empty text hashes to
    // cbf29ce484222325, and cbf29ce4 XOR 84222325 gives 4fd0bfc1.
    const std::pair<const char*, const char*> hashes[] = {{"", "4fd0bfc1"}, {"a", "296230c0"}, {"foobar", "72ad2699"}};
    for (auto [text, hex] : hashes) {
        const std::string_view t(text);
        EXPECT_EQ(fmt::format("{:08x}", folded_fnv1a({reinterpret_cast<const unsigned char*>(t.data()), t.size()})), hex) << text;
    }
    const char* ids[] = {"deep-space-nebula", "violet-aurora", "amber-ember", "morning-haze", "warm-dawn"};
    ASSERT_EQ(background_presets().size(), std::size(ids));
    std::set<std::uint32_t> distinct;
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        const auto& preset = background_presets()[i];
        EXPECT_EQ(preset.id, ids[i]);
        const auto& img = preset.image;
        // The reads at fixed offsets below rely on this size, so a shorter image must end the
        // test.
        ASSERT_GT(img.size(), 1000u);
        EXPECT_EQ(img[0], 0xFF);
        EXPECT_EQ(img[1], 0xD8);
        // Two bytes of start marker, two of the APP0 marker and two of its length come before the
        // identifier, hence offset 6.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data()) + 6, 4), "JFIF");
        // The frame header: baseline (SOF0) with 1440 rows of 2560 columns; no progressive frame.
        std::size_t at = 2;
        bool baseline = false;
        // The frame header is read up to at + 8, so the bound keeps those reads inside the image.
        // A byte other than 0xFF means the walk is no longer at a marker.
        while (at + 9 < img.size() && img[at] == 0xFF) {
            const unsigned marker = img[at + 1];
            EXPECT_NE(marker, 0xC2u) << ids[i];
            if (marker == 0xC0) {
                baseline = true;
                // After the marker come two length bytes and one precision byte, then height and
                // width with the high byte first: 05 A0 is 5 * 256 + 160 = 1440.
                EXPECT_EQ(img[at + 5] << 8 | img[at + 6], 1440);
                EXPECT_EQ(img[at + 7] << 8 | img[at + 8], 2560);
                break;
            }
            // The length field counts its own two bytes but not the marker's two. A segment at 2
            // with length 16 therefore leads to 20.
            at += 2 + (img[at + 2] << 8 | img[at + 3]);
        }
        EXPECT_TRUE(baseline) << ids[i];
        distinct.insert(folded_fnv1a(img));
    }
    EXPECT_EQ(distinct.size(), std::size(ids));
}

TEST(Backgrounds, APresetLeavesOneFileOfItsOwn) {
    testing::TempDir dir;
    const fs::path folder = dir / "backgrounds";
    // This file has the id applied below but another suffix, so applying must remove it. The other
    // preset and the bg_ picture must stay.
    write_file(folder / "preset_warm-dawn-00000000.jpg", "stale picture of an older build");
    write_file(folder / "preset_morning-haze-00000000.jpg", "another preset");
    write_file(folder / "bg_5.png", "mine");
    auto first = apply_background_preset(dir.path(), "warm-dawn");
    ASSERT_TRUE(first) << first.error();
    auto second = apply_background_preset(dir.path(), "warm-dawn");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    const auto& image = background_presets()[4].image;
    EXPECT_EQ(fs::path(*first).filename(), preset_file_name("warm-dawn", image));
    // The size is passed explicitly because JPEG data may contain zero bytes, which would end a C
    // string early.
    EXPECT_EQ(read_file(*first), std::string(reinterpret_cast<const char*>(image.data()), image.size()));
    std::vector<std::string> names;
    // The result gets a name because the loop dereferences it; a temporary could be destroyed
    // before the first pass.
    const auto listed = list_background_images(dir.path());
    for (const auto& p : *listed) names.push_back(fs::path(p).filename().string());
    // The list comes in sort-key order, which depends on file times here, so the names are sorted
    // before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bg_5.png", "preset_morning-haze-00000000.jpg", preset_file_name("warm-dawn", image)}));
    EXPECT_EQ(apply_background_preset(dir.path(), "Warm-Dawn").error(), "未知的预设背景: Warm-Dawn");
}

}  // namespace
}  // namespace tarnlex::background
