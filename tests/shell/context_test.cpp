// The compiled-in application context and the scope of local files pages may load.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "shell/context.h"

using namespace tarnlex;

namespace {

// Builds a context from an empty asset table and made-up folders, given in the order data, cache,
// home. The scope test spells out the same folders, so a change here must be repeated there.
std::unique_ptr<shell::ApplicationContext> make() {
    shell::ScopeFolders f{"/home/u/.local/share/com.vornesk.tauri", "/home/u/.cache/com.vornesk.tauri", "/home/u"};
    auto ctx = shell::build_application_context(shell::EmbeddedAssets({}), f);
    // EXPECT and not ASSERT, because ASSERT leaves by a return without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(ctx);
    // The pointer sits inside the result and cannot be copied, so it has to be moved out
    // explicitly.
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
    // A build without a signing key names none, not an empty one: the updater reports the missing key itself.
    const auto& updater = ctx->config.plugins.at("updater");
    // The key may be absent or filled, but not present and empty. contains has to come first:
    // reading a missing member of a const JSON object is undefined.
    EXPECT_FALSE(updater.contains("pubkey") && updater["pubkey"].get<std::string>().empty());
    EXPECT_EQ(ctx->default_window_icon.size(), 4096u);
    // The marker as compiled ends in SRC, which names no installer.
    EXPECT_EQ(ctx->installer, std::nullopt);
}

TEST(Context, SemverAndInstallerMarker) {
    EXPECT_TRUE(shell::parse_semver("6.0.3"));
    EXPECT_TRUE(shell::parse_semver("1.2.3-beta.1+build"));
    // Each text breaks one rule: a missing third number, a leading zero, an empty pre-release
    // part, a prefix, and a trailing blank.
    for (auto bad : {"6.0", "06.0.3", "6.0.3-", "v6.0.3", "6.0.3 "}) EXPECT_FALSE(shell::parse_semver(bad)) << bad;
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_DEB"), shell::InstallerKind::Deb);
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_NSS"), shell::InstallerKind::Nsis);
    // The kind is read from the three letters at the end, and letters that are not known give no
    // kind instead of an error.
    EXPECT_EQ(shell::installer_kind("__TARNLEX_BUNDLE_TYPE_V_XYZ"), std::nullopt);
}

// The protection of the mapping that holds addr, from /proc/self/maps.
int protection_of(const void* addr) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(addr);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::string perms;
        in >> std::hex >> from >> dash >> to >> perms;
        // The end address is the first one past the mapping, so an address equal to it belongs to
        // a later line.
        if (at < from || at >= to) continue;
        // The letters become PROT_ bits so that the result can go straight back into mprotect. The
        // fourth letter, private or shared, has no such bit and is left out.
        return (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) | (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    // Zero would be a real answer, a mapping without any access, so an address in no mapping gets
    // -1.
    return -1;
}

// The package build rewrites the marker in the executable after compiling: the context must take
// the kind from those bytes, not from the text the compiler saw.
TEST(Context, InstallerKindComesFromTheExecutablesBytes) {
    const std::string_view marker = shell::installer_marker();
    ASSERT_EQ(marker, "__TARNLEX_BUNDLE_TYPE_V_SRC");
    auto* bytes = const_cast<char*>(marker.data());
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // mprotect takes only a start on a page boundary. With pages of 4096 bytes the mask turns
    // 0x5123 into 0x5000.
    auto* first = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1));
    // Measured from the page start to the end of the marker, so a marker that crosses into the
    // next page is covered. At 0x5ff0 its 27 characters give 4080 + 27 = 4107 bytes, and mprotect
    // rounds that up to two pages.
    const auto span = static_cast<std::size_t>(bytes + marker.size() - first);
    const int prot = protection_of(bytes);
    ASSERT_GE(prot, 0);
    // Write access is added to what the mapping already has, because other data on the same pages
    // must stay readable. The old value is kept and put back at the end.
    ASSERT_EQ(mprotect(first, span, prot | PROT_WRITE), 0);
    struct Case {
        const char* tail;
        std::optional<shell::InstallerKind> kind;
    };
    // SRC has to stay last: it restores the compiled bytes, and the other tests in this process
    // expect a context without an installer.
    for (const Case& c : {Case{"DEB", shell::InstallerKind::Deb}, Case{"APP", shell::InstallerKind::AppImage},
                          Case{"SRC", std::nullopt}}) {
        std::memcpy(bytes + marker.size() - 3, c.tail, 3);
        // A new context is built for each tail, so each one reads the marker as it stands after
        // the copy.
        EXPECT_EQ(make()->installer, c.kind) << c.tail;
    }
    EXPECT_EQ(mprotect(first, span, prot), 0);
}

TEST(Context, AssetScope) {
    auto ctx = make();
    const std::string data = "/home/u/.local/share/com.vornesk.tauri";
    struct Case {
        std::string path;
        bool allowed;
    };
    // None of these files is created, so the answer cannot depend on their existence. The same
    // folder name counts only under its own parent: preview-screenshots is allowed in the cache
    // folder and refused in the data folder.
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
    // The temporary folder may itself be reached through a link. The scope is therefore written
    // with the real path, which is what a resolved file name is compared with.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    tarnlex::testing::write_file(dir / "data/backgrounds/a.png", "\x89PNG\r\n\x1a\nxx");
    tarnlex::testing::write_file(dir / "data/sessions.db", "secret");
    std::filesystem::create_directories(dir / "data/backgrounds/sub");
    // The link's own name lies inside the scope while its target lies outside, so a check of the
    // name alone would let it through.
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
        // A missing file gets the same 403 as a forbidden one, so the answer does not reveal which
        // files exist.
        EXPECT_EQ(r.status, 403) << bad;
        EXPECT_EQ(r.body, "") << bad;
    }
}

}  // namespace
