// The clipboard against a real X server with xclip as the other program, and the pasted-image
// files: magic bytes against MIME types, size and Base64 refusals, owner-only files, clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "core/private_temp.h"
#include "core/strict_base64.h"
#include "files/clipboard.h"
#include "files/image_codec.h"
#include "platform/clipboard.h"
#include "platform/main_loop.h"
#include "shell/xvfb.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnlex::files {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::mode_of;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

std::string b64(std::string_view bytes) {
    return core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ClipboardFiles, ExtensionFromMagicBytesThenMimeType) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string().c_str());
    struct Case {
        std::string bytes;
        std::optional<std::string> mime;
        std::string ext;
    };
    const std::vector<Case> cases = {
        {"\x89PNG\r\n\x1a\nrest", std::nullopt, "png"},
        {"\xFF\xD8\xFF\xE0", std::string("image/png"), "jpg"},
        {"GIF89a", std::nullopt, "gif"},
        {"RIFF0000WEBPVP8 ", std::nullopt, "webp"},
        {"BMxx", std::nullopt, "bmp"},
        {"<svg/>", std::string("image/jpeg; q=1"), "jpg"},
        {"<svg/>", std::string("IMAGE/JPEG"), "png"},
        {"<svg/>", std::string("image/svg+xml"), "png"},
        {"<svg/>", std::string(" image/x-ms-bmp "), "bmp"},
        {"????", std::nullopt, "png"},
    };
    for (const auto& c : cases) {
        auto path = save_clipboard_image(b64(c.bytes), c.mime);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(fs::path(*path).extension().string(), "." + c.ext) << c.bytes;
        EXPECT_TRUE(fs::path(*path).filename().string().starts_with("clipboard_img_"));
        EXPECT_EQ(fs::path(*path).parent_path(), *core::private_temp_dir());
        EXPECT_EQ(mode_of(*path), 0600u);
        EXPECT_EQ(tarnlex::testing::read_file(*path), c.bytes);
    }
    EXPECT_TRUE(save_clipboard_image("data:image/png;base64,AAAA", std::nullopt).error().starts_with("base64 解码失败: "));
    EXPECT_TRUE(save_clipboard_image("QQ", std::nullopt).error().starts_with("base64 解码失败: "));
    EXPECT_EQ(save_clipboard_image(b64(std::string(20971521, 'x')), std::nullopt).error(), "图片大小 (20.0MB) 超过限制 (20MB)");
}

TEST(ClipboardFiles, CopiesOfImageFilesAndCleanupScope) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string().c_str());
    write_file(tmp / "src/photo.JPEG", "jpeg bytes");
    write_file(tmp / "src/a.tiff", "x");
    auto copy = save_clipboard_image_from_path((tmp / "src/photo.JPEG").string());
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->ends_with(".jpeg"));
    EXPECT_EQ(save_clipboard_image_from_path((tmp / "src/a.tiff").string()).error(), "不支持的图片扩展名: tiff");
    EXPECT_EQ(save_clipboard_image_from_path((tmp / "src/none.png").string()).error(), "源文件不存在: " + (tmp / "src/none.png").string());

    const fs::path dir = *core::private_temp_dir();
    write_file(dir / "sub/clipboard_img_x.png", "");
    write_file(tmp / "src/clipboard_img_y.png", "");
    write_file(dir / "other.png", "");
    write_file(dir / "varnhold_clipboard_z.png", "");
    const std::vector<std::string> paths = {*copy, (dir / "sub/clipboard_img_x.png").string(), (tmp / "src/clipboard_img_y.png").string(),
                                            (dir / "other.png").string(), (dir / "varnhold_clipboard_z.png").string(),
                                            (dir / "clipboard_img_gone.png").string()};
    EXPECT_EQ(cleanup_clipboard_images(paths), 2u);
    EXPECT_FALSE(fs::exists(*copy));
    EXPECT_TRUE(fs::exists(dir / "sub/clipboard_img_x.png"));
    EXPECT_TRUE(fs::exists(tmp / "src/clipboard_img_y.png"));
    EXPECT_TRUE(fs::exists(dir / "other.png"));
}

TEST(ClipboardFiles, ImageSizeChecks) {
    EXPECT_EQ(clipboard_image_problem(0, 5, 0), "剪贴板图片尺寸为 0");
    EXPECT_EQ(clipboard_image_problem(8192, 4097, 0), "图片过大（原始像素 128.0MB 超上限）");
    EXPECT_EQ(clipboard_image_problem(8192, 4096, 8192ull * 4096 * 4), std::nullopt);
    EXPECT_EQ(clipboard_image_problem(2, 2, 15), "图片数据长度不匹配: 期望 16 实际 15");
    EXPECT_EQ(clipboard_image_problem(1ull << 40, 1ull << 40, 0), "剪贴板图片尺寸溢出");
}

TEST(ImageCodec, BitmapsKeepAlphaAndRowOrder) {
    RgbaImage image{2, 2, {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 0, 10, 20, 30, 40}};
    auto back = decode_dib(encode_bmp(image));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, image.pixels);
    // The same picture as a bare DIB: BI_RGB, 32 bits, with an alpha mask in a 124-byte header.
    std::string dib = encode_bmp(image).substr(14);
    dib[16] = 0;  // BI_RGB
    auto rgb = decode_dib(dib);
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->pixels, image.pixels);
    EXPECT_FALSE(decode_dib("BM"));
    RgbaImage colour{1, 1, {9, 8, 7, 255}};
    EXPECT_EQ(decode_colour_png(*encode_png(colour))->pixels, colour.pixels);
    EXPECT_EQ(decode_colour_png("not a png").error().stage, StrictPngError::Stage::Header);
}

// A private X server, GTK on this thread, and the clipboard work on a second thread. GTK opens its
// display once per process, so the server lives as long as the suite.
class ClipboardOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_ = std::make_unique<tarnlex::testing::Xvfb>(); }
    static void TearDownTestSuite() { x_.reset(); }
    void TearDown() override {
        for (pid_t pid : owners_) core::stop_child(pid, std::chrono::milliseconds(500));
    }

    // Runs fn off the main thread while the main loop serves GTK.
    template <class F>
    auto off_main(F fn) {
        std::optional<decltype(fn())> result;
        std::thread worker([&] {
            result.emplace(fn());
            platform::quit_main_loop();
        });
        platform::run_main_loop();
        worker.join();
        return std::move(*result);
    }

    // Waits (off the main thread, bounded) until the main loop has seen another program take the
    // clipboard since the last xclip_owns, and that program is the last xclip: an owner change
    // seen late (the xclip before it ending) would otherwise let a read reach the xclip being
    // replaced, which quits without answering.
    void wait_for_foreign_owner() {
        auto offered = [&] {
            std::istringstream targets(xclip_out("TARGETS"));
            for (std::string line; std::getline(targets, line);)
                if (line == target_) return true;
            return false;
        };
        // Its own verdict is the two below, which say which half never came.
        (void)tarnlex::testing::eventually(
            [&] { return platform::clipboard::foreign_changes() != changes_before_ && offered(); }, std::chrono::seconds(5));
        EXPECT_NE(platform::clipboard::foreign_changes(), changes_before_) << "xclip never took the clipboard";
        EXPECT_TRUE(offered()) << "the clipboard never offered " << target_;
    }

    // xclip owning the clipboard with a file's bytes under a target, until the test ends.
    void xclip_owns(const fs::path& file, const std::string& target) {
        changes_before_ = platform::clipboard::foreign_changes();
        target_ = target;
        core::Command cmd = core::hidden_command("xclip");
        cmd.args = {"-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
        cmd.set_env("DISPLAY", x_->display());
        auto pid = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = false});
        ASSERT_TRUE(pid);
        owners_.push_back(*pid);
    }
    std::string xclip_out(const std::string& target) {
        core::Command cmd = core::hidden_command("xclip");
        cmd.args = {"-o", "-selection", "clipboard", "-t", target};
        cmd.set_env("DISPLAY", x_->display());
        auto out = core::run_hidden(cmd, std::chrono::seconds(10));
        return out ? out->stdout_data : "";
    }

    void SetUp() override {
        if (x_->display().empty()) GTEST_SKIP() << "no X server: " << x_->error();
        if (!core::find_in_path("xclip", std::getenv("PATH") ? std::getenv("PATH") : "")) GTEST_SKIP() << "xclip is not installed";
        display_.emplace("DISPLAY", x_->display().c_str());
        ASSERT_TRUE(platform::init_display());
        // The first clipboard use starts watching who owns it.
        off_main([] { return read_clipboard_text(); });
    }

    static inline std::unique_ptr<tarnlex::testing::Xvfb> x_;
    TempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string().c_str()};
    std::optional<ScopedEnv> display_;
    std::vector<pid_t> owners_;
    std::uint64_t changes_before_ = 0;
    std::string target_;
};

TEST_F(ClipboardOnX, TextRoundTripAndTextOnlyHasNoImage) {
    const std::string text = "héllo 你好\nline";
    auto out = off_main([&] {
        auto written = write_clipboard_text(text);
        EXPECT_TRUE(written) << written.error();
        return xclip_out("UTF8_STRING");
    });
    EXPECT_EQ(out, text);

    write_file(tmp_ / "from.txt", "from xclip");
    xclip_owns(tmp_ / "from.txt", "UTF8_STRING");
    auto [read, image] = off_main([&] {
        std::string seen;
        wait_for_foreign_owner();
        // A text read waits only a moment for the owner, as a paste must not hang; on a loaded
        // machine xclip may answer later than that, so a read that got nothing is asked again.
        for (int i = 0; i < 20 && seen.empty(); ++i) seen = read_clipboard_text();
        return std::pair{seen, read_clipboard_image()};
    });
    EXPECT_EQ(read, "from xclip");
    EXPECT_EQ(to_json(image).dump(), R"({"status":"format_unavailable"})");
}

TEST_F(ClipboardOnX, ImagesKeepTheirAlphaBothWays) {
    RgbaImage picture{3, 2, {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    write_file(tmp_ / "in.png", *encode_png(picture));
    xclip_owns(tmp_ / "in.png", "image/png");
    auto result = off_main([&] {
        wait_for_foreign_owner();
        return read_clipboard_image();
    });
    ASSERT_EQ(result.status, ClipboardImage::Status::Data) << to_json(result).dump();
    EXPECT_EQ(to_json(result).dump(), nlohmann::ordered_json({{"status", "data"}, {"path", result.path}}).dump());
    const std::string path = result.path;
    EXPECT_EQ(mode_of(path), 0600u);
    auto decoded = decode_png(tarnlex::testing::read_file(path));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, picture.pixels);

    write_file(tmp_ / "in.bmp", encode_bmp(picture));
    xclip_owns(tmp_ / "in.bmp", "image/bmp");
    auto from_bmp = off_main([&] {
        wait_for_foreign_owner();
        return read_clipboard_image();
    });
    ASSERT_EQ(from_bmp.status, ClipboardImage::Status::Data) << to_json(from_bmp).dump();
    EXPECT_EQ(decode_png(tarnlex::testing::read_file(from_bmp.path))->pixels, picture.pixels);

    auto [png, bmp] = off_main([&] {
        auto written = write_clipboard_image_from_path((tmp_ / "in.png").string());
        EXPECT_TRUE(written) << written.error();
        return std::pair{xclip_out("image/png"), xclip_out("image/bmp")};
    });
    EXPECT_EQ(decode_png(png)->pixels, picture.pixels);
    EXPECT_EQ(decode_dib(bmp)->pixels, picture.pixels);

    EXPECT_EQ(off_main([&] { return write_clipboard_image_from_path((tmp_ / "in.jpg").string()); }).error(),
              "只支持 PNG 图片: " + (tmp_ / "in.jpg").string());
}

}  // namespace
}  // namespace tarnlex::files
