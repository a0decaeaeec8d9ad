// The phone picking a folder: workspaces with the pool's state, local listings in their order
// with the roots, refusals that name the workspace, recent projects, new folders here and on a
// real SSH host where a hostile path or name stays one word.
#include <gtest/gtest.h>

#include <filesystem>

#include "phone/fixture.h"
#include "phone/workspace_files.h"
#include "sessions/session_edits.h"
#include "ssh/pool.h"
#include "support/db_probe.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
namespace fs = std::filesystem;

namespace {

// Gateway with the pool handed over before start, so the services see it from the first request.
// Without an argument the pool is null, which is how the local tests run and why a host there
// counts as not connected.
struct FilesGateway : Gateway {
    explicit FilesGateway(std::shared_ptr<ssh::SshConnectionPool> pool = nullptr) {
        state.services.pool = std::move(pool);
        start(std::nullopt, std::string("legacy"));
    }
    // A member initializer runs before the constructor body, so HOME already points into the
    // test's own folder when start is called. The folder itself is not made here; tests that list
    // it create it first.
    tarnlex::testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
    // The query brings its own leading "?", and an empty string asks with no parameters at all.
    Reply list(const std::string& query) { return phone("GET", "/fs/list" + query); }
    // Folders get a trailing "/" so that one vector comparison checks the order and the kind of
    // each entry together.
    std::vector<std::string> names(const Reply& r) {
        std::vector<std::string> out;
        // The parsed body is held in a local because the loop walks a reference into it.
        const auto body = r.json();
        for (const auto& e : body["entries"]) out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
        return out;
    }
};

// Escapes every byte, letters included, so "a/" becomes "%61%2F". Quotes, blanks, "&" and ";" in a
// path then reach the server as part of the value instead of splitting the query.
std::string enc(const std::string& text) {
    std::string out;
    // The bytes must be unsigned: a signed char above 0x7F would be negative and print a minus
    // sign instead of two hex digits.
    for (unsigned char c : text) out += fmt::format("%{:02X}", c);
    return out;
}

TEST(PhoneWorkspaceFiles, WorkspaceIdsAndParents) {
    // An empty raw stands for a request without the parameter; host is expected only where text
    // follows "remote:".
    struct Ws {
        std::optional<std::string> raw;
        std::string text;
        std::optional<std::string> host;
    };
    // Blanks around the whole value are trimmed and a blank value means local, but a blank after
    // the colon belongs to the host: "remote: x" gives host " x". "remote:" alone and "foo" keep
    // their text and have no host.
    for (const Ws& c : std::vector<Ws>{{std::nullopt, "local", std::nullopt}, {"  ", "local", std::nullopt},
                                      {" remote:h1 ", "remote:h1", "h1"}, {"remote:", "remote:", std::nullopt},
                                      {"foo", "foo", std::nullopt}, {"remote: x", "remote: x", " x"}}) {
        auto ws = parse_workspace(c.raw);
        EXPECT_EQ(ws.text, c.text) << c.raw.value_or("<none>");
        EXPECT_EQ(ws.host_id, c.host) << c.raw.value_or("<none>");
    }
    struct Parent {
        std::string path;
        std::optional<std::string> parent;
    };
    // The parent is worked out from the text, with no such folder on disk. Trailing slashes are
    // dropped first, so "/home/u//" gives "/home". The root, also when written "//", and a single
    // relative part have no parent.
    for (const Parent& c : std::vector<Parent>{{"/", std::nullopt}, {"/home", "/"}, {"/home/u", "/home"}, {"/home/u//", "/home"},
                                              {"rel", std::nullopt}, {"a/b", "a"}, {"//", std::nullopt}})
        EXPECT_EQ(parent_text(c.path), c.parent) << c.path;
}

TEST(PhoneWorkspaceFiles, WorkspacesListHostsWithThePoolState) {
    FilesGateway g;
    auto alone = g.phone("GET", "/fs/workspaces");
    ASSERT_EQ(alone.status, 200);
    // Comparing the raw text also fixes the order of the keys and the explicit null, which a
    // comparison of parsed nlohmann::json objects would not show for the order.
    EXPECT_EQ(alone.body, R"({"count":1,"workspaces":[{"id":"local","name":"本机","kind":"local","detail":null,"connected":true}]})");
    // The parts are action, status, target and detail, with "-" in the target's place because this
    // request names no path.
    EXPECT_EQ(g.last_audit(), "fs_list_workspaces|ok|-|count=1");
    // The rows go in with zeta first, so alpha coming out ahead shows that the answer is sorted
    // and not in insertion order. Alias and id would both sort this way.
    tarnlex::testing::exec_sql(*g.db, "INSERT INTO remote_hosts (id, alias, hostname, port, username) VALUES "
                             "('h2', 'zeta', 'z.example', 22, 'bo'), ('h1', 'alpha', '10.0.0.9', 2222, 'ann')");
    auto r = g.phone("GET", "/fs/workspaces").json();
    EXPECT_EQ(r["count"], 3);
    // The detail is user, host and port in one text. The host is stored but this gateway has no
    // pool, so it is listed with connected false instead of being left out.
    EXPECT_EQ(r["workspaces"][1], (nlohmann::json{{"id", "remote:h1"}, {"name", "alpha"}, {"kind", "remote"},
                                                  {"detail", "ann@10.0.0.9:2222"}, {"connected", false}}));
    EXPECT_EQ(r["workspaces"][2]["id"], "remote:h2");
}

TEST(PhoneWorkspaceFiles, LocalListingOrderRootsAndRefusals) {
    FilesGateway g;
    const fs::path p = g.dir / "proj";
    // The mixed case of "Beta" and "alpha" matters: by byte value "Beta" would come first.
    for (auto d : {".git", "Beta", "alpha"}) fs::create_directories(p / d);
    tarnlex::testing::write_file(p / ".hidden", "");
    tarnlex::testing::write_file(p / "Notes.TXT", "x");
    // The link leads to a folder, yet the listing below expects it among the files, with isDir
    // false.
    fs::create_directory_symlink(p / "alpha", p / "link");
    fs::create_directories(g.dir / "home" / "docs");

    auto r = g.list("?path=" + enc(p.string()));
    ASSERT_EQ(r.status, 200) << r.body;
    // Folders come first, then the rest, each group ordered without regard to case. The folder
    // .git is left out while the file .hidden stays, so a leading dot alone does not hide an
    // entry. The audit's n=5 counts what is listed, not the six entries on disk.
    EXPECT_EQ(g.names(r), (std::vector<std::string>{"alpha/", "Beta/", ".hidden", "link", "Notes.TXT"}));
    auto body = r.json();
    EXPECT_EQ(body["cwd"], p.string());
    EXPECT_EQ(body["parent"], p.parent_path().string());
    EXPECT_EQ(body["entries"][0], (nlohmann::json{{"name", "alpha"}, {"path", (p / "alpha").string()}, {"isDir", true}}));
    EXPECT_EQ(body["roots"], (nlohmann::json{{{"name", "/"}, {"path", "/"}, {"isDir", true}},
                                             {{"name", "主目录"}, {"path", (g.dir / "home").string()}, {"isDir", true}}}));
    EXPECT_EQ(g.last_audit(), "fs_list_dir|ok|" + p.string() + "|ws=local n=5");

    // Home for nothing and "~"; other workspaces that are not a host list here without roots.
    struct Case {
        std::string query;
        std::string cwd;
        bool roots;
    };
    // The third case sends encoded blanks around "~" and "local" to show that both values are
    // trimmed. "remote:" has no host id, so it falls to this machine just as "foo" does.
    for (const Case& c : std::vector<Case>{{"", (g.dir / "home").string(), true},
                                           {"?path=~", (g.dir / "home").string(), true},
                                           {"?path=%20~%20&workspace=%20local", (g.dir / "home").string(), true},
                                           {"?workspace=remote:", (g.dir / "home").string(), false},
                                           {"?workspace=foo&path=" + enc(p.string()), p.string(), false}}) {
        auto l = g.list(c.query);
        ASSERT_EQ(l.status, 200) << c.query << l.body;
        EXPECT_EQ(l.json()["cwd"], c.cwd) << c.query;
        // empty() is true for an empty array and for null alike, so the false cases say that no
        // roots are offered, not in which form.
        EXPECT_EQ(l.json()["roots"].empty(), !c.roots) << c.query;
    }

    auto file = g.list("?path=" + enc((p / "Notes.TXT").string()));
    EXPECT_EQ(file.status, 400);
    EXPECT_EQ(file.json(), (nlohmann::json{{"error", "路径不是目录: " + (p / "Notes.TXT").string()}, {"workspace", "local"}}));
    // On a refusal the audit keeps the requested path as target and joins the message and the
    // workspace in the detail.
    EXPECT_EQ(g.last_audit(), "fs_list_dir|error|" + (p / "Notes.TXT").string() + "|路径不是目录: " + (p / "Notes.TXT").string() + " | ws=local");
    // The refusal repeats the path as it was asked for, with the tilde still in it.
    auto tilde = g.list("?path=~/src");
    EXPECT_EQ(tilde.status, 400);
    EXPECT_EQ(tilde.json()["error"], "目录不存在: ~/src");
    // "/" exists on this machine, so an answer of 400 shows that a host without a connection does
    // not fall back to a local listing.
    auto unconnected = g.list("?workspace=remote:h9&path=/");
    EXPECT_EQ(unconnected.status, 400);
    EXPECT_EQ(unconnected.json(), (nlohmann::json{{"error", "远程主机未连接"}, {"workspace", "remote:h9"}}));
    // A parameter given twice is refused; neither value wins silently.
    EXPECT_EQ(g.list("?path=a&path=b").status, 400);
}

TEST(PhoneWorkspaceFiles, RecentProjectsOfOneWorkspace) {
    FilesGateway g;
    ASSERT_TRUE(sessions::add_recent_project(*g.db, "/p/old", "local"));
    ASSERT_TRUE(sessions::add_recent_project(*g.db, "/p/other", "remote:h1"));
    ASSERT_TRUE(sessions::add_recent_project(*g.db, "/p/new", "local"));
    // Adding the same path again must not make a second row: the count below stays 2 for the local
    // workspace and use_count rises to 2.
    ASSERT_TRUE(sessions::add_recent_project(*g.db, "/p/new", "local"));
    // The times are set by hand because additions made moments apart could carry the same stamp
    // and leave the order open. "/p/other" gets the February time too, which does no harm since it
    // belongs to another workspace.
    tarnlex::testing::exec_sql(*g.db, "UPDATE recent_projects SET last_used = CASE path WHEN '/p/old' THEN '2026-01-01 00:00:00' ELSE '2026-02-01 00:00:00' END");
    auto r = g.phone("GET", "/fs/recent").json();
    EXPECT_EQ(r["workspace"], "local");
    EXPECT_EQ(r["count"], 2);
    EXPECT_EQ(r["projects"][0], (nlohmann::json{{"path", "/p/new"}, {"last_used", "2026-02-01 00:00:00"}, {"use_count", 2}}));
    EXPECT_EQ(g.phone("GET", "/fs/recent?workspace=remote:h1").json()["count"], 1);
    // An unknown workspace gives an empty list, not an error, and the request is still recorded in
    // the audit.
    auto none = g.phone("GET", "/fs/recent?workspace=nowhere").json();
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(g.last_audit(), "fs_list_recent|ok|-|ws=nowhere n=0");
}

TEST(PhoneWorkspaceFiles, LocalNewFolderAndNameRules) {
    FilesGateway g;
    const std::string parent = (g.dir / "home").string();
    fs::create_directories(parent);
    struct Case {
        std::string name;
        int status;
        std::string answer;  // the path made, or the refusal
    };
    // The order of the cases counts: the first makes the folder, with the blanks around its name
    // trimmed, and the second is refused because that folder now exists. A backslash is refused
    // like a slash although Linux would allow it in a name.
    for (const Case& c : std::vector<Case>{{" made ", 200, parent + "/made"},
                                           {"made", 400, "目录已存在: made"},
                                           {"a/b", 400, "名称不能包含路径分隔符"},
                                           {"a\\b", 400, "名称不能包含路径分隔符"},
                                           {"x?", 400, "名称包含非法字符"},
                                           {"  ", 400, "名称不能为空"},
                                           {"..", 400, "名称非法"}}) {
        // The workspace is sent as a JSON null, which is taken as local just like a missing query
        // parameter in the listings.
        auto r = g.phone("POST", "/fs/mkdir", nlohmann::json{{"parent", parent}, {"name", c.name}, {"workspace", nullptr}}.dump());
        EXPECT_EQ(r.status, c.status) << c.name << r.body;
        // The same expected text is looked up under "path" on success and under "error" on a
        // refusal.
        EXPECT_EQ(r.json()[c.status == 200 ? "path" : "error"], c.answer) << c.name;
        EXPECT_EQ(r.json()["workspace"], "local");
    }
    EXPECT_TRUE(fs::is_directory(parent + "/made"));
    // This relies on ".." being the last case of the table. A refusal records the parent as target
    // and puts the name that was tried into the detail.
    EXPECT_EQ(g.last_audit(), "fs_mkdir|error|" + parent + "|名称非法 | name=.. ws=local");
    // One case of the table succeeds, so a single row has status ok. Its target is the new folder
    // itself, not the parent.
    EXPECT_EQ(g.scalar("SELECT target || '|' || detail FROM remote_audit_log WHERE status = 'ok'"), parent + "/made|local");
    // A body of the wrong shape gets 422, while a well-formed body with a bad name gets 400. A
    // null workspace is accepted above, but the number 3 below is a wrong type.
    auto missing = g.phone("POST", "/fs/mkdir", nlohmann::json{{"parent", parent}}.dump());
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, "Failed to deserialize the JSON body into the target type: missing field `name`");
    EXPECT_EQ(g.phone("POST", "/fs/mkdir", nlohmann::json{{"parent", parent}, {"name", "n"}, {"workspace", 3}}.dump()).status, 422);
    // "a/b" would be refused for its name on the local side. The answer about the connection shows
    // that for a remote workspace the connection is settled first.
    auto remote = g.phone("POST", "/fs/mkdir", nlohmann::json{{"parent", "/"}, {"name", "a/b"}, {"workspace", "remote:h9"}}.dump());
    EXPECT_EQ(remote.json(), (nlohmann::json{{"error", "远程主机未连接"}, {"workspace", "remote:h9"}}));
}

// Members are destroyed in reverse order, so the gateway goes before the pool it shares, and the
// pool before the SSH server that its connection leads to.
class PhoneRemoteFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and the test body is not run, so g_ is not touched while
        // it is still null. A failed connect below ends the same way.
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        ASSERT_TRUE(pool_->connect_with_cancel(ssh::test::request_for(sshd_, "h")));
        g_ = std::make_unique<FilesGateway>(pool_);
    }
    // dump() escapes quotes and backslashes for JSON, so a hostile name arrives at the server
    // exactly as written here.
    Reply mkdir(const std::string& parent, const std::string& name) {
        return g_->phone("POST", "/fs/mkdir", nlohmann::json{{"parent", parent}, {"name", name}, {"workspace", "remote:h"}}.dump());
    }
    tarnlex::testing::SshdFixture sshd_;
    std::shared_ptr<ssh::SshConnectionPool> pool_ = std::make_shared<ssh::SshConnectionPool>();
    std::unique_ptr<FilesGateway> g_;
};

TEST_F(PhoneRemoteFiles, ListingsParentsAndQuotedFolders) {
    const fs::path home = sshd_.home();
    auto root = g_->list("?workspace=remote:h&path=/");
    ASSERT_EQ(root.status, 200) << root.body;
    EXPECT_TRUE(root.json()["parent"].is_null());
    EXPECT_TRUE(root.json()["roots"].empty());
    const auto root_body = root.json();
    // Joining the root and a name must give one slash: "/etc", not "//etc".
    for (const auto& e : root_body["entries"]) EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
    auto at_home = g_->list("?workspace=remote:h");
    ASSERT_EQ(at_home.status, 200) << at_home.body;
    // Without a path the listing starts in the home folder of the SSH host. The gateway's own HOME
    // points elsewhere, so the two cannot be confused.
    EXPECT_EQ(at_home.json()["cwd"], home.string());
    EXPECT_EQ(at_home.json()["parent"], home.parent_path().string());

    // The apostrophe would close a single-quoted shell word if it were passed on unescaped.
    auto made = mkdir("~", "it's");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["path"], (home / "it's").string());
    EXPECT_TRUE(fs::is_directory(home / "it's"));
    EXPECT_EQ(g_->last_audit(), "fs_mkdir|ok|" + (home / "it's").string() + "|remote:h");
    auto again = mkdir("~", "it's");
    EXPECT_EQ(again.status, 400);
    // Only a part of the message is checked, since it comes with further text around it.
    EXPECT_NE(again.json()["error"].get<std::string>().find("File exists"), std::string::npos) << again.body;
    // A name that looks like an option is a folder of that name.
    ASSERT_EQ(mkdir(home.string(), "-p").status, 200);
    EXPECT_TRUE(fs::is_directory(home / "-p"));

    // Text that would end the quoting stays part of the one path: nothing runs, no "m" appears.
    auto hostile = g_->list("?workspace=remote:h&path=" + enc("~/x';touch m;'"));
    EXPECT_EQ(hostile.status, 400);
    auto hostile_dir = mkdir("~/x';touch m;'", "y");
    EXPECT_EQ(hostile_dir.status, 400);
    // Command substitution also runs inside double quotes. The call must succeed and leave a
    // folder whose name is the literal text.
    auto hostile_name = mkdir("~", "$(touch m)");
    ASSERT_EQ(hostile_name.status, 200) << hostile_name.body;
    EXPECT_TRUE(fs::is_directory(home / "$(touch m)"));
    // "touch m" names a relative file, so it would land in whichever folder the shell was standing
    // in; the home and the folder made earlier are both looked at.
    EXPECT_FALSE(fs::exists(home / "m"));
    EXPECT_FALSE(fs::exists(home / "it's" / "m"));
}

}  // namespace
