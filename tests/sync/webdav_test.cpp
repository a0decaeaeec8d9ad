// WebDAV sync against a real server (rclone on loopback, plain and TLS) and, for exact
// statuses, against the loopback stub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/settings.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "sync/envelope.h"
#include "sync/fixture.h"
#include "sync/webdav.h"
#include "sync/webdav_server.h"

namespace tarnlex::sync {
namespace {

namespace fs = std::filesystem;
using testing::SyncDb;
using testing::WebDavServer;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

SyncScope settings_only() {
    SyncScope s;
    s.settings = true;
    return s;
}

WebDavConnection to(const std::string& url, std::string password = WebDavServer::kPassword) {
    return {url, WebDavServer::kUser, std::move(password), false, false};
}

// The code and message of a rejection text that is a command error.
std::pair<std::string, std::string> command_error(const std::string& text) {
    auto j = core::parse_json(text);
    // Text that is not a JSON object is returned under "<plain>", so it cannot pass for an error
    // code and a failed comparison shows the original text.
    if (!j.is_object()) return {"<plain>", text};
    return {j.value("code", ""), j.value("message", "")};
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would carry on.
#define SKIP_WITHOUT(server) \
    if (!(server).skip_reason().empty()) GTEST_SKIP() << (server).skip_reason()

// One continuous story: each step relies on the remote file as the step before left it, so the
// order of the blocks matters.
TEST(WebDavSync, PushPreviewAndPullThroughARealServer) {
    WebDavServer server;
    SKIP_WITHOUT(server);
    SyncDb src;
    ASSERT_TRUE(database::set_setting(*src.db, src.db->main(), "theme", "dark"));

    // A test against a missing folder creates it.
    ASSERT_TRUE(webdav_test_connection(to(server.url("sync"))));
    EXPECT_TRUE(fs::is_directory(server.root() / "sync"));
    // The folder exists by now, so the one thing wrong in this call is the password.
    auto bad = webdav_test_connection(to(server.url("sync"), "wrong"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(command_error(bad.error()), (std::pair<std::string, std::string>("INTERNAL", "认证失败，请检查用户名和密码")));

    // Nothing there yet.
    auto none = webdav_preview(to(server.url("nested")), std::nullopt);
    ASSERT_FALSE(none);
    // A missing folder gives the code NOT_FOUND.
    EXPECT_EQ(command_error(none.error()).first, "NOT_FOUND");

    // A push into a folder that does not exist makes it (PUT 404, MKCOL, PUT); trailing
    // slashes do not matter.
    ASSERT_TRUE(webdav_push(*src.db, settings_only(), to(server.url("nested///")), std::nullopt, false, "6.0.3"));
    // The folder comes from the URL, while the file name in it is fixed. Reading this path on disk
    // checks what the server really stored.
    const fs::path remote = server.root() / "nested" / "tarnlex-sync.json";
    ASSERT_TRUE(fs::exists(remote));
    auto info = webdav_preview(to(server.url("nested")), std::nullopt);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->app_version, "6.0.3");
    EXPECT_FALSE(info->is_encrypted);

    // Encrypted push; a later plain push must not silently downgrade it.
    ASSERT_TRUE(webdav_push(*src.db, settings_only(), to(server.url("nested")), "sync pw", false, "6.0.3"));
    EXPECT_TRUE(is_encrypted_text(tarnlex::testing::read_file(remote)));
    EXPECT_EQ(command_error(webdav_preview(to(server.url("nested")), std::nullopt).error()).first, "NEED_PASSWORD");
    EXPECT_TRUE(webdav_preview(to(server.url("nested")), "sync pw")->is_encrypted);
    // An empty password counts as none, so this is a plain push and is refused. The pull below
    // still opens the remote file with "sync pw", which shows that the refusal left it as it was.
    auto downgrade = webdav_push(*src.db, settings_only(), to(server.url("nested")), "", false, "6.0.3");
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(command_error(downgrade.error()).first, "PLAINTEXT_DOWNGRADE");

    SyncDb dst;
    auto pulled = webdav_pull(*dst.db, ImportMode::Merge, to(server.url("nested")), "sync pw");
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->settings_count, 1u);
    EXPECT_EQ(dst.scalar("SELECT value FROM settings WHERE key = 'theme'"), "dark");

    // The fifth argument, true here, permits a plain file to replace the encrypted one.
    ASSERT_TRUE(webdav_push(*src.db, settings_only(), to(server.url("nested")), std::nullopt, true, "6.0.3"));
    EXPECT_FALSE(is_encrypted_text(tarnlex::testing::read_file(remote)));
}

TEST(WebDavSync, ASelfSignedServerNeedsTheAcceptanceSetting) {
    WebDavServer server(true);
    SKIP_WITHOUT(server);
    auto refused = webdav_test_connection(to(server.url("tls")));
    ASSERT_FALSE(refused);
    // The failed certificate check ends the connection before there is an HTTP status, so it is
    // reported as a network error.
    EXPECT_TRUE(command_error(refused.error()).second.starts_with("网络请求错误: ")) << refused.error();
    auto accepting = to(server.url("tls"));
    accepting.accept_invalid_certs = true;
    EXPECT_TRUE(webdav_test_connection(accepting));
    EXPECT_TRUE(fs::is_directory(server.root() / "tls"));
}

TEST(WebDavSync, PlainHttpToARemoteHostNeedsTheUsersSetting) {
    // The .invalid top-level domain is reserved and never resolves, so neither half of this test
    // can reach a real host.
    auto refused = webdav_test_connection(to("http://dav.example.invalid/folder"));
    ASSERT_FALSE(refused);
    const auto [code, message] = command_error(refused.error());
    EXPECT_EQ(code, "INVALID_INPUT");
    // The message must name the setting, because that is how the user learns what to switch on.
    EXPECT_NE(message.find("sync.webdavAllowHttp"), std::string::npos);
    // Allowed, the request is really attempted (and fails to resolve: no network here).
    auto allowed = to("http://dav.example.invalid/folder");
    allowed.allow_plain_http = true;
    EXPECT_TRUE(command_error(webdav_test_connection(allowed).error()).second.starts_with("网络请求错误: "));
}

struct Step {
    std::string method;
    int status;
    std::string body;
};

// A stub answering a scripted sequence (the last answer repeats).
struct ScriptedStub {
    // Members are built in declaration order and destroyed in reverse. The script and the counter
    // must stand before the stub, whose handler reads them from its first request until it is
    // gone.
    std::vector<Step> script;
    std::atomic<std::size_t> next{0};
    HttpStub stub{[this](const StubRequest&) {
        // Answers go by position and not by the method that arrives. With four steps the requests
        // get indexes 0 to 3, and a fifth gets 3 again. The test compares the real order of
        // requests through methods().
        const auto& s = script[std::min(next++, script.size() - 1)];
        return StubResponse{s.status, s.body, {}};
    }};
    explicit ScriptedStub(std::vector<Step> steps) : script(std::move(steps)) {}
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : stub.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST(WebDavSync, ExactStatusesGiveTheirMessages) {
    SyncDb s;
    // The pushes below are given no password, so the probe has to recognise an encrypted file from
    // its text alone.
    const std::string encrypted = *encrypt_export("{}", "pw");
    struct Case {
        std::string what;
        std::vector<Step> script;
        std::string expected;               // message (or code for the downgrade)
        std::vector<std::string> requests;  // methods and targets, in order
    };
    const std::vector<Case> cases{
        {"test: server error", {{"PROPFIND", 500, ""}}, "连接失败，服务器返回 500 Internal Server Error", {"PROPFIND /d"}},
        {"test: forbidden", {{"PROPFIND", 403, ""}}, "认证失败，请检查用户名和密码", {"PROPFIND /d"}},
        {"test: 404 then MKCOL 405", {{"PROPFIND", 404, ""}, {"MKCOL", 405, ""}}, "", {"PROPFIND /d", "MKCOL /d/"}},
        {"test: MKCOL refused",
         {{"PROPFIND", 404, ""}, {"MKCOL", 507, ""}},
         "自动创建云端文件夹失败，服务器返回 507 Insufficient Storage。请手动在 WebDAV 服务中创建该文件夹后重试",
         {"PROPFIND /d", "MKCOL /d/"}},
        {"push: probe fails, nothing is overwritten",
         {{"GET", 500, ""}},
         "下载失败，服务器返回 500 Internal Server Error",
         {"GET /d/tarnlex-sync.json"}},
        {"push: probe 401", {{"GET", 401, ""}}, "认证失败，请检查用户名和密码", {"GET /d/tarnlex-sync.json"}},
        {"push: encrypted remote", {{"GET", 200, encrypted}}, "PLAINTEXT_DOWNGRADE", {"GET /d/tarnlex-sync.json"}},
        {"push: 409 twice",
         {{"GET", 404, ""}, {"PUT", 409, ""}, {"MKCOL", 201, ""}, {"PUT", 409, ""}},
         "云端文件夹不存在，无法上传同步数据。请先在 WebDAV 服务（如坚果云 / 飞牛 NAS 等）中手动创建该文件夹，然后重试",
         {"GET /d/tarnlex-sync.json", "PUT /d/tarnlex-sync.json", "MKCOL /d/", "PUT /d/tarnlex-sync.json"}},
        {"push: other status",
         {{"GET", 404, ""}, {"PUT", 599, "quota"}},
         "上传失败 (599 <unknown status code>): quota",
         {"GET /d/tarnlex-sync.json", "PUT /d/tarnlex-sync.json"}},
        {"preview: teapot", {{"GET", 418, ""}}, "下载失败，服务器返回 418 I'm a teapot", {"GET /d/tarnlex-sync.json"}},
    };
    for (const auto& c : cases) {
        ScriptedStub stub(c.script);
        // The base URL ends in a slash, yet PROPFIND is expected on /d and MKCOL on /d/: the
        // client normalises the address for each method.
        const auto conn = WebDavConnection{stub.stub.base_url() + "/d/", "", "", false, false};
        std::optional<std::string> rejected;
        // The first word of the label selects the command: "test", "push", and preview for the
        // rest. A new case must begin with the right word.
        if (c.what.starts_with("test")) {
            if (auto r = webdav_test_connection(conn); !r) rejected = r.error();
        } else if (c.what.starts_with("push")) {
            if (auto r = webdav_push(*s.db, settings_only(), conn, std::nullopt, false, "1"); !r) rejected = r.error();
        } else if (auto r = webdav_preview(conn, std::nullopt); !r) {
            rejected = r.error();
        }
        // An empty expectation means that the command must succeed, as when MKCOL answers 405
        // because the folder is already there.
        if (c.expected.empty()) {
            EXPECT_FALSE(rejected) << c.what << ": " << rejected.value_or("");
        } else {
            ASSERT_TRUE(rejected) << c.what;
            const auto [code, message] = command_error(*rejected);
            // The downgrade is recognised by its code, the other cases by their full message.
            EXPECT_EQ(c.expected == "PLAINTEXT_DOWNGRADE" ? code : message, c.expected) << c.what;
        }
        // The exact list also proves what was not sent: after a failed probe there is a GET and no
        // PUT, so the remote file cannot have been replaced.
        EXPECT_EQ(stub.methods(), c.requests) << c.what;
        // The Authorization header goes out on each request of a sequence, even when user and
        // password are both empty.
        for (const auto& r : stub.stub.requests()) EXPECT_EQ(r.headers.at("authorization"), "Basic Og==") << c.what;
    }
}

TEST(WebDavSync, AnEncryptedPushSendsNoProbeAndMarksItsBody) {
    SyncDb s;
    ScriptedStub stub({{"PUT", 201, ""}});
    const auto conn = WebDavConnection{stub.stub.base_url() + "/d", "u", "p", false, false};
    ASSERT_TRUE(webdav_push(*s.db, settings_only(), conn, "pw", false, "1"));
    const auto requests = stub.stub.requests();
    // A single request: the GET before a plain push guards against replacing an encrypted file
    // with a plain one, and an encrypted push has no need of that. Were a probe sent, the stub
    // would answer it as well and the count would be 2.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_TRUE(is_encrypted_text(requests[0].body));
}

}  // namespace
}  // namespace tarnlex::sync
