// The project broker: the guard of project-relative paths (its lexical rules and every way a
// link inside the project could lead out), the message kinds, the bounded listings, the skill
// front matter and the tokens that rank skills.
#include <gtest/gtest.h>

#include <filesystem>

#include "project_broker/listing.h"
#include "project_broker/path_guard.h"
#include "project_broker/skill_text.h"
#include "support/temp_dir.h"

namespace tarnlex::project_broker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// A project with links in and out, a folder outside it and a home with keys.
struct GuardFixture {
    TempDir tmp;
    fs::path root, outside, ssh;
    GuardFixture() {
        fs::create_directories(tmp / "proj");
        // Results are compared with paths built from this root, and comparing paths does not look
        // at the disk. Were the temporary folder itself behind a link, an unresolved root would
        // differ from the guard's resolved answer.
        root = fs::canonical(tmp / "proj");
        // The parent is resolved and the name added after, because canonical fails on a folder
        // that does not exist yet.
        outside = fs::canonical(tmp.path()) / "outside";
        ssh = fs::canonical(tmp.path()) / "home" / ".ssh";
        write_file(root / "sub/dir/a.txt", "a");
        write_file(root / ".git/config", "[core]");
        write_file(outside / "secret.txt", "secret");
        write_file(ssh / "known_hosts", "host");
        fs::create_directory_symlink(outside, root / "docs");
        fs::create_directory_symlink(ssh, root / "keys");
        fs::create_symlink(outside / "secret.txt", root / "leak.txt");
        // A link to itself can be created, since its target is not looked up then; following it
        // ends in the system's "too many levels" error.
        fs::create_symlink(root / "loop", root / "loop");
        // A relative target is read from the folder that holds the link, so inner, cfg and
        // alias.txt lead to places inside the project. For cfg that place is .git, which is denied
        // under its own name.
        fs::create_directory_symlink("sub", root / "inner");
        fs::create_directory_symlink(".git", root / "cfg");
        fs::create_symlink("sub/dir/a.txt", root / "alias.txt");
        // The target is never created, so resolving fails with "no such file", which the guard
        // reports apart from a link that leads outside.
        fs::create_symlink(outside / "gone", root / "dangling");
    }
};

TEST(ProjectGuard, RefusesEveryWayOutAndEverySecretName) {
    GuardFixture f;
    const std::string absolute = "file 必须是项目内的相对路径，拒绝绝对路径: ";
    const std::string illegal = "非法路径分量（含 .. 或盘符/根）: ";
    // The refusal names the component that caused it, not the whole path: config/.ENV is reported
    // as .ENV, in the spelling asked for.
    auto denied = [](std::string name) { return "默认拦截敏感路径（防泄密）: " + name + "。如确需访问请直接在 Tarnlex 主应用里操作。"; };
    struct Case {
        std::string file;
        std::string result;  // the relative path resolved below the root, or the whole failure
        bool ok;
    };
    // Some rows fix which rule speaks first: keys/id_ed25519 fails on its name, while
    // keys/known_hosts, through the same link, fails for leading outside. Names are compared
    // without case, yet near misses such as .envrc and id_rsa.pub pass. The path a/../b is refused
    // although it would stay inside, so dots are not folded away.
    for (const auto& c : std::vector<Case>{
             {" sub\\dir/./a.txt ", "sub/dir/a.txt", true},
             {"sub//dir/a.txt", "sub/dir/a.txt", true},
             {"new/folder/file.txt", "new/folder/file.txt", true},
             {".envrc", ".envrc", true},
             {"id_rsa.pub", "id_rsa.pub", true},
             {"keystore", "keystore", true},
             {"inner/dir/a.txt", "sub/dir/a.txt", true},
             {"alias.txt", "sub/dir/a.txt", true},
             {"   ", "file 不能为空", false},
             {"C:/x", absolute + "C:/x", false},
             {"C:x", absolute + "C:x", false},
             {"a:b", absolute + "a:b", false},
             {"\\\\server\\share\\x", absolute + "//server/share/x", false},
             {"/x", illegal + "/x", false},
             {"/etc/passwd", illegal + "/etc/passwd", false},
             {"../x", illegal + "../x", false},
             {"a/../b", illegal + "a/../b", false},
             {".git/config", denied(".git"), false},
             {"config/.ENV", denied(".ENV"), false},
             {".env.local", denied(".env.local"), false},
             {"keys/ID_RSA", denied("ID_RSA"), false},
             {"cert.PEM", denied("cert.PEM"), false},
             {"store.pfx/readme.txt", denied("store.pfx"), false},
             {".Git/config", denied(".Git"), false},
             // Links: out of the project, to the keys, to a file outside, a loop, to a denied folder.
             {"docs/secret.txt", "符号链接指向项目外，拒绝访问: docs/secret.txt", false},
             {"docs", "符号链接指向项目外，拒绝访问: docs", false},
             {"docs/new.txt", "符号链接指向项目外，拒绝访问: docs/new.txt", false},
             {"keys/known_hosts", "符号链接指向项目外，拒绝访问: keys/known_hosts", false},
             {"keys/id_ed25519", denied("id_ed25519"), false},
             {"leak.txt", "符号链接指向项目外，拒绝访问: leak.txt", false},
             {"loop/x", "符号链接无法解析，拒绝访问: loop/x（Too many levels of symbolic links）", false},
             {"dangling/x.txt", "符号链接无法解析，拒绝访问: dangling/x.txt（No such file or directory）", false},
             {"cfg/config", denied(".git"), false},
         }) {
        auto got = project_file_guard(f.root, c.file);
        if (c.ok) {
            ASSERT_TRUE(got) << c.file << ": " << got.error();
            // The guard returns the resolved path, not the one asked for: inner/dir/a.txt comes
            // back as sub/dir/a.txt. The file need not exist, as new/folder/file.txt shows.
            EXPECT_EQ(*got, f.root / c.result) << c.file;
        } else {
            ASSERT_FALSE(got) << c.file << " gave " << *got;
            EXPECT_EQ(got.error(), c.result) << c.file;
            // The kind is read from the message text, so rewording a guard message can change the
            // kind a caller gets. An empty name is a plain error; the other failures in the table
            // are denials.
            EXPECT_EQ(classify_project_error(got.error()), c.result == "file 不能为空" ? "error" : "denied") << c.file;
        }
    }
}

// Reading alias.txt is allowed in the table above, because its target lies inside the project.
// Writing is stricter about the last component alone: inner, a link on the way, still passes.
TEST(ProjectGuard, AWriteThroughALinkedLastComponentIsRefused) {
    GuardFixture f;
    EXPECT_EQ(project_file_guard(f.root, "alias.txt", GuardUse::write).error(),
              "拒绝写入符号链接: alias.txt（请直接写它指向的文件）");
    EXPECT_EQ(classify_project_error(project_file_guard(f.root, "alias.txt", GuardUse::write).error()), "denied");
    EXPECT_EQ(*project_file_guard(f.root, "inner/dir/a.txt", GuardUse::write), f.root / "sub/dir/a.txt")
        << "a link to a folder inside the project on the way is no last component";
    EXPECT_EQ(*project_file_guard(f.root, "sub/new.txt", GuardUse::write), f.root / "sub/new.txt");
}

TEST(ProjectGuard, RootResolutionKindsAndPathKeys) {
    GuardFixture f;
    // Here .. is accepted, unlike in a project-relative file, because the root is resolved on disk
    // and has no project to stay inside.
    EXPECT_EQ(*resolve_project_root((f.tmp / "proj/../proj").string()), f.root);
    EXPECT_EQ(resolve_project_root("  ").error(), "path 不能为空");
    const auto missing = (f.tmp / "nope").string();
    EXPECT_EQ(resolve_project_root(missing).error(), "项目路径不存在或不可访问: " + missing + "（No such file or directory）");
    EXPECT_EQ(resolve_project_root((f.root / "sub/dir/a.txt").string()).error(), "不是目录: " + (f.root / "sub/dir/a.txt").string());

    struct Kind {
        std::string message, kind;
    };
    // When a message holds words of both sorts, not found wins: 非法 alone makes 非法技能名 a denial, but
    // 非法路径 /不存在/ counts as notfound. Text that matches neither falls to error.
    for (const auto& c : std::vector<Kind>{{"项目路径不存在或不可访问: x", "notfound"},
                                           {"读不到文件 a: b", "notfound"},
                                           {"不是文件: x", "notfound"},
                                           {"不是目录: x", "notfound"},
                                           {"未找到要替换的 oldText", "notfound"},
                                           {"默认拦截敏感路径", "denied"},
                                           {"拒绝绝对路径", "denied"},
                                           {"非法技能名: ../x", "denied"},
                                           {"非法路径 /不存在/", "notfound"},
                                           {"写入失败: disk full", "error"},
                                           {"path 不能为空", "error"}})
        EXPECT_EQ(classify_project_error(c.message), c.kind) << c.message;

    // The key drops blanks around the path and the slash at its end, and turns backslashes into
    // slashes, so two spellings of one folder meet in one key.
    EXPECT_EQ(project_path_key(" /Work/App/ "), "/Work/App");
    EXPECT_EQ(project_path_key("C:\\Work\\App\\"), "C:/Work/App");
    EXPECT_NE(project_path_key("/work/app"), project_path_key("/Work/App")) << "file names are case-sensitive here";
}

// Every entry must hold the key as a string. Folder listings use "path", skill references "file".
std::vector<std::string> paths_of(const json& entries, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e[key]);
    return out;
}

TEST(ProjectListing, PreOrderByNameSkipsBuildFoldersAndNeverEntersLinks) {
    GuardFixture f;
    write_file(f.root / "node_modules/x.js", "");
    write_file(f.root / "dist/app.js", "");
    write_file(f.root / "z.txt", "");
    write_file(f.root / "B.txt", "");
    json entries = json::array();
    list_dir(f.root, f.root, 4, 0, entries);
    // Capitals sort before small letters, so B.txt comes first, and a folder stands right before
    // its contents. The build folders and .git are absent, while links that cannot be resolved,
    // dangling and loop, are still listed by name.
    EXPECT_EQ(paths_of(entries, "path"),
              (std::vector<std::string>{"B.txt", "alias.txt", "cfg", "dangling", "docs", "inner", "keys", "leak.txt", "loop", "sub",
                                        "sub/dir", "sub/dir/a.txt", "z.txt"}));
    EXPECT_EQ(entries[4], json::parse(R"({"dir":true,"path":"docs"})")) << "a link to a folder is a folder, listed, not entered";

    json shallow = json::array();
    // With one level the folder dir is listed but not its a.txt. Paths stay relative to the
    // project root, not to the folder being listed.
    list_dir(f.root, f.root / "sub", 1, 0, shallow);
    EXPECT_EQ(paths_of(shallow, "path"), std::vector<std::string>{"sub/dir"});

    TempDir big;
    // 30 folders with 20 files each make 630 entries, which has to stay above kListedEntriesMax
    // for the check below to mean anything.
    for (int d = 0; d < 30; ++d)
        for (int i = 0; i < 20; ++i) write_file(big / ("d" + std::to_string(d) + "/f" + std::to_string(i)), "");
    json capped = json::array();
    list_dir(big.path(), big.path(), 2, 0, capped);
    EXPECT_EQ(capped.size(), kListedEntriesMax);
}

TEST(ProjectListing, SkillReferencesFiveLevelsDeepAtMostAHundred) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path skill = root / ".claude/skills/s";
    write_file(skill / "SKILL.md", "x");
    write_file(skill / "a.md", "hello");
    std::string deep = "l1";
    // Writes f.txt in l1, then l1/l2, down to six folders deep. The level is raised before its
    // name is appended, so the second round adds /l2.
    for (int level = 1; level <= 6; ++level, deep += "/l" + std::to_string(level)) write_file(skill / deep / "f.txt", "");
    json refs = json::array();
    list_skill_references(root, skill, skill / "SKILL.md", 0, refs);
    // The skill's own folder is the first level, so l1/l2/l3/l4/f.txt sits on the fifth and the
    // files under l5 and l6 are left out. SKILL.md, passed in as the main file, is not among its
    // own references.
    EXPECT_EQ(paths_of(refs, "file"), (std::vector<std::string>{".claude/skills/s/a.md", ".claude/skills/s/l1/f.txt", ".claude/skills/s/l1/l2/f.txt",
                                                                ".claude/skills/s/l1/l2/l3/f.txt", ".claude/skills/s/l1/l2/l3/l4/f.txt"}));
    EXPECT_EQ(refs[0]["bytes"], 5);

    // Counting from 1000 keeps the names equally long, so name order is number order. With the
    // five files found above there are 155 candidates, more than the cap.
    for (int i = 0; i < 150; ++i) write_file(skill / "many" / ("m" + std::to_string(1000 + i)), "");
    json capped = json::array();
    list_skill_references(root, skill, skill / "SKILL.md", 0, capped);
    EXPECT_EQ(capped.size(), kSkillReferencesMax);

    json only = json::array();
    TempDir lone;
    write_file(lone / "SKILL.md", "x");
    list_skill_references(lone.path(), lone.path(), lone / "SKILL.md", 0, only);
    // With nothing to list the result stays an empty array and does not become null.
    EXPECT_EQ(only, json::array());
}

TEST(SkillText, FrontMatter) {
    struct Case {
        std::string text;
        // No value means the key was not found, an empty string that it stood there without text;
        // the fourth row has one of each.
        std::optional<std::string> name, description;
        std::string body;
    };
    // The second row shows where this differs from full YAML: lines after >- are joined by line
    // breaks, not blanks, and a repeated name takes the later value. Without a closing marker
    // nothing is parsed and the text comes back whole. A byte order mark goes only together with
    // front matter, so the last row keeps it.
    for (const auto& c : std::vector<Case>{
             {"\xEF\xBB\xBF---\nname: \"deploy\"\ndescription: \"Ship it\"\n---\nbody\nline\n", "deploy", "Ship it", "body\nline"},
             {"---\r\nname: a\r\ndescription: >-\r\n  first line\r\n\tsecond line\r\n\r\nname: b\r\n---  \r\nB", "b", "first line\nsecond line", "B"},
             {"---\ndescription: |\n  only\n---\n", std::nullopt, "only", ""},
             {"---\n name: indented\ndescription:\n---\nx", std::nullopt, "", "x"},
             {"---\nname: x\nno closing marker", std::nullopt, std::nullopt, "---\nname: x\nno closing marker"},
             {"\xEF\xBB\xBFplain", std::nullopt, std::nullopt, "\xEF\xBB\xBFplain"},
         }) {
        auto got = parse_skill_front_matter(c.text);
        EXPECT_EQ(got.name, c.name) << c.text;
        EXPECT_EQ(got.description, c.description) << c.text;
        EXPECT_EQ(got.body, c.body) << c.text;
    }
    EXPECT_EQ(summary_line("  first\nline\n\nsecond", 100), "first line");
    // Limits count characters, not bytes: these four take twelve bytes in UTF-8. Text exactly at
    // the limit is not marked as truncated.
    EXPECT_EQ(summary_line("登录页面设计", 4), "登录页面");
    EXPECT_EQ(take_chars("你好世界", 2).text, "你好");
    EXPECT_TRUE(take_chars("你好世界", 2).truncated);
    EXPECT_FALSE(take_chars("你好", 2).truncated);
}

TEST(SkillText, QueryTokensAndScores) {
    using Tokens = std::vector<std::string>;
    // A word with Chinese in it gives itself and its neighbouring pairs, 登录, 录页 and 页面, so part of
    // a phrase can still match. A plain Latin word is put in small letters. The tokens come back
    // sorted by bytes, without repeats.
    EXPECT_EQ(skill_query_tokens("登录页面 UI"), (Tokens{"ui", "录页", "登录", "登录页面", "页面"}));
    // A mixed word is cut into pairs as well and keeps its capitals, which is why AP and PI appear
    // here and no "api".
    EXPECT_EQ(skill_query_tokens("登录API"), (Tokens{"AP", "PI", "录A", "登录", "登录API"}));
    EXPECT_EQ(skill_query_tokens("a b c"), Tokens{});
    EXPECT_EQ(skill_query_tokens("Deploy,deploy（Docker）【k8s】"), (Tokens{"deploy", "docker", "k8s"}));
    const auto tokens = skill_query_tokens("登录页面 UI");
    // A token found in the name is worth 7 here with no description, one found in the description
    // 2. The skill's text is matched without case, as UI below shows.
    EXPECT_EQ(skill_score(tokens, "ui-kit", ""), 7u);
    EXPECT_EQ(skill_score(tokens, "forms", "a UI helper"), 2u);
    // Four of the five tokens occur in the description, the whole phrase and its three pairs, at 2
    // points each; ui does not.
    EXPECT_EQ(skill_score(tokens, "login", "登录页面的规范"), 2u * 4);
    EXPECT_EQ(skill_score(skill_query_tokens("登录API"), "auth", "登录 api"), 2u) << "only 登录 matches, capitals kept";
}

}  // namespace
}  // namespace tarnlex::project_broker
