// The compiled-in application context and the scope of local files pages may load.
#include <gtest/gtest.h>

#include "shell/context.h"

using namespace tarnlex;

namespace {

std::unique_ptr<shell::ApplicationContext> make() {
    shell::ScopeFolders f{"/home/u/.local/share/com.vornesk.tauri", "/home/u/.cache/com.vornesk.tauri", "/home/u"};
    auto ctx = shell::build_application_context(shell::EmbeddedAssets({}), f);
    EXPECT_TRUE(ctx);
    return std::move(*ctx);
}

TEST(Context, IdentityWindowAndPlugins) {
    auto ctx = make();
    EXPECT_EQ(ctx->config.product_name, "Tarnlex");
    EXPECT_EQ(ctx->package.version.major, 6u);
    EXPECT_EQ(ctx->package.version.patch, 3u);
    EXPECT_EQ(ctx->config.identifier, "com.vornesk.tauri");
    ASSERT_EQ(ctx->config.windows.size(), 1u);
    EXPECT_EQ(ctx->window("preview"), nullptr);
    const auto* main = ctx->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->width, 1540);
    EXPECT_EQ(main->min_height, 600);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->decorations);
    EXPECT_EQ(main->background_color.r, 0x1A);
    EXPECT_EQ(ctx->config.plugins.size(), 1u);
    EXPECT_EQ(ctx->config.plugins.count("updater"), 1u);
    EXPECT_EQ(ctx->config.plugins.at("updater")["endpoints"][0].get<std::string>().find("tarnlex/update.json") !=
                  std::string::npos,
              true);
    EXPECT_EQ(ctx->default_window_icon.size(), 4096u);
    EXPECT_EQ(ctx->installer, std::nullopt);
}

TEST(Context, SemverAndInstallerMarker) {
    EXPECT_TRUE(shell::parse_semver("6.0.3"));
    EXPECT_TRUE(shell::parse_semver("1.2.3-beta.1+build"));
    for (auto bad : {"6.0", "06.0.3", "6.0.3-", "v6.0.3", "6.0.3 "}) EXPECT_FALSE(shell::parse_semver(bad)) << bad;
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_DEB"), shell::InstallerKind::Deb);
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_NSS"), shell::InstallerKind::Nsis);
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_XYZ"), std::nullopt);
}

TEST(Context, AssetScope) {
    auto ctx = make();
    const std::string data = "/home/u/.local/share/com.vornesk.tauri";
    struct Case {
        std::string path;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {data + "/backgrounds/a.png", true},
             {data + "/backgrounds/sub/dir/a.png", true},
             {data + "/instance-3/backgrounds/b.jpg", true},
             {data + "/dev/instance-2/backgrounds/b.jpg", true},
             {data + "/a.png", false},
             {data + "/pet-packs/x.png", false},
             {"/home/u/.cache/com.vornesk.tauri/preview-screenshots/s.png", true},
             {data + "/preview-screenshots/s.png", false},
             {"/home/u/.codex/generated_images/i.png", true},
             {"/home/u/.codex-instance-2/generated_images/sub/i.png", true},
             {"/home/u/.claude/i.png", false},
             // Names that climb out of an allowed folder never match, however they are spelled.
             {data + "/backgrounds/../sessions.db", false},
             {data + "/backgrounds/./a.png", false},
             {data + "/backgrounds//a.png", false},
             {"backgrounds/a.png", false},
         }) {
        EXPECT_EQ(ctx->asset_scope.allows(c.path), c.allowed) << c.path;
    }
}

}  // namespace

#include "shell/app_protocol.h"
#include "support/temp_dir.h"

namespace {

TEST(AssetProtocol, ServesOnlyFilesInScope) {
    tarnlex::testing::TempDir dir;
    const std::string root = std::filesystem::canonical(dir.path()).string();
    tarnlex::testing::write_file(dir / "data/backgrounds/a.png", "\x89PNG\r\n\x1a\nxx");
    tarnlex::testing::write_file(dir / "data/sessions.db", "secret");
    std::filesystem::create_directories(dir / "data/backgrounds/sub");
    std::filesystem::create_symlink(dir / "data/sessions.db", dir / "data/backgrounds/link.png");
    shell::AssetScope scope({root + "/data/backgrounds/**"});
    auto allowed = [&](const std::string& p) { return scope.allows(p); };
    auto ok = shell::serve_local_file(allowed, root + "/data/backgrounds/a.png");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "image/png");
    for (std::string bad : {root + "/data/sessions.db", root + "/data/backgrounds/../sessions.db",
                            root + "/data/backgrounds/%2e%2e/sessions.db", root + "/data/backgrounds/link.png",
                            root + "/data/backgrounds/missing.png"}) {
        auto r = shell::serve_local_file(allowed, bad);
        EXPECT_EQ(r.status, 403) << bad;
        EXPECT_EQ(r.body, "") << bad;
    }
}

}  // namespace
