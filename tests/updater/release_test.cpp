// The update check against loopback manifest endpoints: newer, equal and older versions, the
// platform entry with the installer kind, and an endpoint that fails before one that answers.
#include <gtest/gtest.h>

#include "support/http_stub.h"
#include "updater/release.h"

namespace tarnlex::updater {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// The plain entry and the "-deb" entry differ in URL and signature, so a test can tell which one
// was picked. `platform_key()` makes the manifest fit the host that runs the test.
nlohmann::json manifest(const std::string& version) {
    return {{"version", version},
            {"notes", "修复若干问题"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{platform_key(), {{"url", "https://dl.example/p.AppImage"}, {"signature", "c2ln"}}},
              {platform_key() + "-deb", {{"url", "https://dl.example/p.deb"}, {"signature", "ZGVi"}}}}}};
}

TEST(UpdateCheck, NewerEqualOlder) {
    std::string version;
    // The handler captures `version` by reference, so one server serves all the cases. Each round
    // must set it before calling `check`.
    HttpStub stub([&](const StubRequest& r) {
        if (r.target == "/down") return StubResponse{503, "busy", {}};
        return StubResponse{200, manifest(version).dump(), {{"Content-Type", "application/json"}}};
    });
    UpdaterConfig config;
    config.endpoints = {stub.base_url() + "/down", stub.base_url() + "/update.json"};
    config.current_version = "6.0.3";
    config.installer = PackageKind::Deb;
    // A leading "v" is accepted, an equal version is no update, and 6.0.3-rc.1 ranks below 6.0.3
    // as semantic versioning orders pre-releases.
    struct Case {
        std::string version;
        bool found;
    } cases[] = {{"6.0.4", true}, {"v7.0.0", true}, {"6.0.3", false}, {"6.0.2", false}, {"6.0.3-rc.1", false}};
    for (const auto& c : cases) {
        version = c.version;
        auto result = check(config);
        ASSERT_TRUE(result) << result.error();
        // The result has two layers: the outer one says whether the check worked, the inner one
        // whether something newer was found. Being up to date is therefore not an error.
        ASSERT_EQ(result->has_value(), c.found) << c.version;
        if (!c.found) continue;
        const auto& r = **result;
        EXPECT_EQ(r.record->target, platform_key() + "-deb");
        EXPECT_EQ(r.record->download_url, "https://dl.example/p.deb");
        EXPECT_EQ(r.record->signature, "ZGVi");
        auto json = to_json(r);
        EXPECT_EQ(json["currentVersion"], "6.0.3");
        EXPECT_EQ(json["body"], "修复若干问题");
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        // The order counts here and is not alphabetical, so `to_json` has to return a JSON type
        // that keeps insertion order.
        EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
        EXPECT_EQ(json["rawJson"], manifest(c.version));
        // `check` leaves the update stored under its rid. Releasing it is the caller's task, and
        // the rid finds nothing afterwards.
        ASSERT_TRUE(find_record(r.rid));
        EXPECT_TRUE(release_record(r.rid));
        EXPECT_FALSE(find_record(r.rid));
    }
    // The first request went to the failing endpoint, which shows that the configured order is
    // followed.
    EXPECT_EQ(stub.requests().front().target, "/down");
}

TEST(UpdateCheck, ManifestWithoutOurPlatformOrValidEndpoint) {
    UpdaterConfig config;
    config.current_version = "6.0.3";
    // 7.0.0 is newer than 6.0.3, so the missing platform entry is the only reason to refuse.
    nlohmann::json other = {{"version", "7.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
    auto r = read_manifest(other, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "更新清单中没有本平台（" + platform_key() + "）的安装包");

    // A success status with a page that is not JSON must count as a failed endpoint, not as "no
    // update".
    HttpStub html([](const StubRequest&) { return StubResponse{200, "<html>portal</html>", {}}; });
    config.endpoints = {html.base_url() + "/update.json"};
    auto failed = check(config);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("拿不到有效的更新清单：")) << failed.error();
}

// What the server writes is bounded and cleaned before the log or the page sees it: a version
// text past 128 bytes is refused without being repeated, and no control of a version, date or
// notes survives (the notes keep their line breaks).
TEST(UpdateCheck, RemoteTextsAreCappedAndFreeOfControls) {
    UpdaterConfig config;
    config.current_version = "6.0.3";
    struct Case {
        std::string version;
        std::string refusal;  // empty: read
    };
    // "7.0.0-" has 6 bytes: 123 more make 129, one too many, while 122 make exactly 128 and pass.
    // In the last case ESC and BEL vanish, and CR and LF each become a blank, hence the two blanks
    // before "fake".
    const std::vector<Case> cases = {
        {std::string(400 * 1024, '9'), "更新清单的版本号过长（409600 字节，最多 128 字节），不是有效版本"},
        {"7.0.0-" + std::string(123, 'a'), "更新清单的版本号过长（129 字节，最多 128 字节），不是有效版本"},
        {"7.0.0-" + std::string(122, 'a'), ""},
        {"7.0.0\x1b]0;owned\x07\r\nfake", "更新清单的版本号无效：7.0.0]0;owned  fake"},
    };
    for (const auto& c : cases) {
        auto m = manifest(c.version);
        auto r = read_manifest(m, config);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.version.size();
        EXPECT_EQ(r.error(), c.refusal);
    }
    auto m = manifest("7.0.0");
    // The bytes C2 9B are U+009B, a control character in UTF-8. The literal is split after them
    // because a hex escape would take the following "2" as another digit. Of "\r\n" only the "\n"
    // stays.
    m["notes"] = "line one\r\n\x1b[31mred\x1b[0m\xc2\x9b" "2J\nline two";
    m["pub_date"] = "2026-12-01\x1b[2J";
    auto r = read_manifest(m, config);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->notes, "line one\n[31mred[0m2J\nline two");
    EXPECT_EQ((*r)->date, "2026-12-01[2J");
}

}  // namespace
}  // namespace tarnlex::updater
