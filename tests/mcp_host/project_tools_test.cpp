// The project tools through POST /mcp-rpc on a fixture project: the profile, skills, tree and
// file tools with their limits and texts, edits that change only what they name, writes that
// leave the old file whole when they fail, the guard (links included) in every arm, and the
// recall over stored memories and sessions.
#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <sys/resource.h>

#include "mcp_host/project_tools.h"
#include "mcp_host/tools_fixture.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using testing::ToolsFixture;

using testing::failure;

// The tools' fixture with a project folder beside a folder it must never reach.
struct ProjectFixture : ToolsFixture {
    // Both are canonical paths, so texts built from them still match when the temporary folder
    // itself is reached through a link.
    fs::path root, outside;
    std::string path;
    ProjectFixture() {
        fs::create_directories(home.path() / "proj");
        // The folder is created first because canonical fails on a path that does not exist.
        root = fs::canonical(home.path() / "proj");
        path = root.string();
        // A project the person has opened here: the tools may look into it.
        recent_project(path, "2025-06-01 10:00:00", 1);
        // Here the home folder is resolved and the name appended afterwards, as the outside folder
        // does not exist until the files below are written.
        outside = fs::canonical(home.path()) / "outside";
        write_file(outside / "secret.txt", "top secret");
        write_file(outside / "SKILL.md", "---\ndescription: outside\n---\nleaked body");
    }
    // Sets the project's path over whatever the caller passed and returns the whole envelope,
    // which is what the tests of refusals compare.
    json in_project(const std::string& tool, json args = json::object()) {
        args["path"] = path;
        return call(tool, args);
    }
    // For calls that must succeed. A failed call is reported with its envelope and yields null,
    // and the test goes on, so the checks on the returned data will usually fail as well.
    json ok(const std::string& tool, json args = json::object()) {
        json envelope = in_project(tool, std::move(args));
        EXPECT_EQ(envelope.value("ok", false), true) << tool << ": " << envelope.dump();
        return envelope.value("data", json());
    }
};

// One project holds every feature the profile reports, next to entries it must leave out, so a
// single answer checks both sides.
TEST(ProjectTools, InspectProjectProfilesTheProject) {
    ProjectFixture f;
    write_file(f.root / "Cargo.toml", "");
    // React is found among the dependencies and TypeScript among the development ones; both have
    // to be read for the expected stack.
    write_file(f.root / "package.json", R"({"dependencies":{"react":"18"},"devDependencies":{"typescript":"5"}})");
    write_file(f.root / "src-tauri/tauri.conf.json", "{}");
    // The level four heading must be left out and the spaces after Build trimmed. Three headings
    // remain here and the loop adds 50, so 53 candidates meet the outline's limit of 40.
    std::string claude_md = "# Title\nintro\n## Build   \n#### too deep\n### Test\n";
    for (int i = 0; i < 50; ++i) claude_md += fmt::format("## H{}\n", i);
    write_file(f.root / "CLAUDE.md", claude_md);
    // The front matter says "other", but the skill is reported under its folder's name, deploy.
    // The folded description becomes "Ship it": its lines are joined by a space and it ends before
    // the unindented text.
    write_file(f.root / ".claude/skills/deploy/SKILL.md", "---\nname: other\ndescription: >-\n  Ship\n  it\n\nmore\n---\nbody");
    // A skill folder without a SKILL.md is still counted, with an empty description.
    write_file(f.root / ".claude/skills/bare/notes.txt", "");
    write_file(f.root / ".claude/commands/review.md", "---\ndescription: Review code\n---\n");
    write_file(f.root / ".claude/commands/notes.txt", "");
    write_file(f.root / ".claude/hooks/pre.sh", "");
    // Hooks are files: this folder must not show up beside pre.sh.
    fs::create_directories(f.root / ".claude/hooks/dir");
    write_file(f.root / "README.md", "");
    // Of these 25 documents the first 20 by name are kept, d00 to d19. With the README in front
    // that makes 21 entries, the last at index 20.
    for (int i = 0; i < 25; ++i) write_file(f.root / fmt::format("docs/d{:02}.md", i), "");
    write_file(f.root / "docs/image.png", "");
    // The target does have a description, "outside", so the empty one expected for leak shows that
    // the link was not followed.
    fs::create_symlink(f.outside / "SKILL.md", f.root / ".claude/commands/leak.md");

    json data = f.ok("inspect_project");
    EXPECT_EQ(data["path"], f.path);
    EXPECT_EQ(data["name"], "proj");
    EXPECT_EQ(data["exists"], true);
    EXPECT_EQ(data["stack"], json::parse(R"(["tauri","rust","node","react","typescript"])"));
    EXPECT_EQ(data["hasClaudeSystem"], true);
    EXPECT_EQ(data["claudeMd"]["exists"], true);
    EXPECT_EQ(data["claudeMd"]["bytes"], claude_md.size());
    ASSERT_EQ(data["claudeMd"]["outline"].size(), 40u);
    EXPECT_EQ(data["claudeMd"]["outline"][1], "## Build");
    EXPECT_EQ(data["claudeMd"]["outline"][2], "### Test");
    EXPECT_EQ(data["skills"], json::parse(R"({"count":2,"items":[{"desc":"","name":"bare"},{"desc":"Ship it","name":"deploy"}]})"));
    EXPECT_EQ(data["commands"], json::parse(R"([{"desc":"","name":"leak"},{"desc":"Review code","name":"review"}])"))
        << "a command linked out of the project is not read";
    EXPECT_EQ(data["hooks"], json::parse(R"(["pre.sh"])"));
    ASSERT_EQ(data["docs"].size(), 21u);
    EXPECT_EQ(data["docs"][0], "README.md");
    EXPECT_EQ(data["docs"][20], "docs/d19.md");

    EXPECT_EQ(f.call("inspect_project", {{"path", (f.root / "README.md").string()}}),
              failure("notfound", "不是目录: " + (f.root / "README.md").string()));
    // A path of blanks counts as missing, not as a folder that cannot be found.
    EXPECT_EQ(f.call("inspect_project", {{"path", " "}}), failure("error", "缺少必填参数 path"));
}

// The skills are laid out so that each matches the query in a different place: ui-kit by its name,
// forms and login by their descriptions.
TEST(ProjectTools, SkillsAreMatchedAndRead) {
    ProjectFixture f;
    EXPECT_EQ(f.in_project("match_project_skills", {{"query", "ui"}}), failure("error", "该项目没有 .claude/skills 技能体系"));
    write_file(f.root / ".claude/skills/ui-kit/SKILL.md", "---\ndescription: Components\n---\nUse the kit.");
    write_file(f.root / ".claude/skills/forms/SKILL.md", "---\ndescription: Form UI rules\n---\n表单正文");
    write_file(f.root / ".claude/skills/login/SKILL.md", "---\ndescription: 登录页面的规范\n---\n");
    write_file(f.root / ".claude/skills/login/ref/flow.md", "flow");
    fs::create_directory_symlink(f.outside, f.root / ".claude/skills/away");

    // Matching ignores case. UI in a name weighs more than UI in a description, hence 7 for ui-kit
    // against 2 for forms, and the result is sorted by falling score.
    json matched = f.ok("match_project_skills", {{"query", "登录页面 UI"}});
    EXPECT_EQ(matched["total"], 3);
    EXPECT_EQ(matched["matched"][0], json::parse(R"({"desc":"登录页面的规范","name":"login","score":8})"));
    EXPECT_EQ(matched["matched"][1]["name"], "ui-kit");
    EXPECT_EQ(matched["matched"][1]["score"], 7);
    EXPECT_EQ(matched["matched"][2]["score"], 2);
    // A limit of 0 is raised to 1, so the best match still comes back.
    EXPECT_EQ(f.ok("match_project_skills", {{"query", "登录页面 UI"}, {"limit", 0}})["matched"].size(), 1u);
    // The total counts the skills that matched, not those that exist: it is 0 here although the
    // project has three of its own. An empty result is a success, unlike the missing skills folder
    // above.
    EXPECT_EQ(f.ok("match_project_skills", {{"query", "x y"}}), json::parse(R"({"matched":[],"note":"命中后用 read_project_skill(name) 取技能正文，照其规范动手。","total":0})"));

    json skill = f.ok("read_project_skill", {{"name", "login"}});
    EXPECT_EQ(skill["desc"], "登录页面的规范");
    // References are the other files in the skill's folder, with sizes in bytes and paths relative
    // to the project, so they can be passed on to read_project_file. SKILL.md itself is not among
    // them.
    EXPECT_EQ(skill["references"], json::parse(R"([{"bytes":4,"file":".claude/skills/login/ref/flow.md"}])"));
    // The limit counts characters, not bytes: the body has four characters in 12 bytes, and a
    // limit of 2 keeps the first two whole.
    json cut = f.ok("read_project_skill", {{"name", "forms"}, {"maxChars", 2}});
    EXPECT_EQ(cut["body"], "表单");
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["references"], json::array());
    // A limit of 0 does not cut the body to nothing; these four characters come back untruncated.
    EXPECT_EQ(f.ok("read_project_skill", {{"name", "forms"}, {"maxChars", 0}})["truncated"], false);

    EXPECT_EQ(f.in_project("read_project_skill", {{"name", "../x"}}), failure("denied", "非法技能名: ../x"));
    // A well formed name with no skill behind it is notfound and carries the system's error text,
    // while a name that climbs out of the folder is denied.
    const json none = f.in_project("read_project_skill", {{"name", "nothing"}});
    EXPECT_EQ(none["kind"], "notfound");
    EXPECT_EQ(none["error"], "读不到技能 nothing 的 SKILL.md: No such file or directory");
    EXPECT_EQ(f.in_project("read_project_skill", {{"name", "away"}}),
              failure("denied", "符号链接指向项目外，拒绝访问: .claude/skills/away/SKILL.md"));
}

TEST(ProjectTools, ListProjectDir) {
    ProjectFixture f;
    write_file(f.root / "a/b/c/d/e/f.txt", "");
    write_file(f.root / "README.md", "");
    fs::create_directory_symlink(f.outside, f.root / "out");
    // The depth is capped at 4, so a/b/c/d is the deepest entry and the folder e below it stays
    // out. The link out is listed by name, but nothing behind it is.
    json all = f.ok("list_project_dir", {{"depth", 9}});
    EXPECT_EQ(all["depth"], 4);
    EXPECT_EQ(all["base"], "");
    std::vector<std::string> paths;
    for (const auto& e : all["entries"]) paths.push_back(e["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "a", "a/b", "a/b/c", "a/b/c/d", "out"}));
    EXPECT_EQ(all["count"], 6);
    // A depth of 0 is raised to 1, which gives just c. Its path still starts at the project root,
    // not at the sub folder, so it can be used as it is in the next call.
    json sub = f.ok("list_project_dir", {{"sub", "a/b"}, {"depth", 0}});
    EXPECT_EQ(sub["base"], "a/b");
    EXPECT_EQ(sub["entries"], json::parse(R"([{"dir":true,"path":"a/b/c"}])"));
    // The blanks are trimmed and the dot means the root, whose base is the empty string.
    EXPECT_EQ(f.ok("list_project_dir", {{"sub", " . "}})["base"], "");
    EXPECT_EQ(f.in_project("list_project_dir", {{"sub", "README.md"}}), failure("notfound", "不是目录: README.md"));
    EXPECT_EQ(f.in_project("list_project_dir", {{"sub", "out"}}), failure("denied", "符号链接指向项目外，拒绝访问: out"));
    EXPECT_EQ(f.in_project("list_project_dir", {{"sub", ".git"}})["kind"], "denied");
}

// A name that is not UTF-8 is listed in the quoted form, component by component, and the next
// call takes the listed path, or a folder's path joined with a name, as it came.
TEST(ProjectTools, ListedNamesThatAreNotUtf8AreUsableByTheNextCall) {
    ProjectFixture f;
    write_file(f.root / "caf\xE9" / "x\xFF.txt", "bytes\n");
    json all = f.ok("list_project_dir");
    // JSON text must be UTF-8, so a raw byte is written as three octal digits: 0xE9 is 351 and
    // 0xFF is 377. Each component has quotes of its own, and the slash between them stays outside.
    EXPECT_EQ(all["entries"], json::parse(R"([{"dir":true,"path":"\"caf\\351\""},{"dir":false,"path":"\"caf\\351\"/\"x\\377.txt\""}])"));
    const std::string folder = all["entries"][0]["path"], file = all["entries"][1]["path"];
    json sub = f.ok("list_project_dir", {{"sub", folder}});
    EXPECT_EQ(sub["base"], folder);
    EXPECT_EQ(f.ok("read_project_file", {{"file", file}})["content"], "bytes\n");
    // The name is quoted separately and joined to the quoted folder. The file read back below has
    // the raw byte in its name, so both components were decoded before the write.
    f.ok("write_project_file", {{"file", folder + "/\"new\\351.txt\""}, {"content", "written\n"}});
    EXPECT_EQ(read_file(f.root / "caf\xE9" / "new\xE9.txt"), "written\n");
}

TEST(ProjectTools, ReadProjectFilePagesGrepsAndRefuses) {
    ProjectFixture f;
    std::string hundred;
    // The pair is two characters in 2 + 3 bytes, so the file has 100 characters in 250 bytes and a
    // page cut by bytes would show at once.
    for (int i = 0; i < 50; ++i) hundred += "é字";
    write_file(f.root / "u.txt", hundred);
    json p1 = f.ok("read_project_file", {{"file", "u.txt"}, {"pageSize", 40}});
    // Forty characters are 20 pairs, so 100 bytes. Page 3 starts after 80 characters, at byte 200,
    // and holds the remaining 20 characters, or 50 bytes.
    EXPECT_EQ(p1["content"], hundred.substr(0, 20 * 5));
    EXPECT_EQ(p1["hasMore"], true);
    EXPECT_EQ(p1["totalChars"], 100);
    EXPECT_EQ(p1["mode"], "page");
    json p3 = f.ok("read_project_file", {{"file", "u.txt"}, {"pageSize", 40}, {"page", 3}});
    EXPECT_EQ(p3["content"], hundred.substr(40 * 5, 10 * 5));
    EXPECT_EQ(p3["hasMore"], false);
    // A page behind the end is empty, not an error.
    EXPECT_EQ(f.ok("read_project_file", {{"file", "u.txt"}, {"pageSize", 40}, {"page", 4}})["content"], "");
    // The start of this page, (2^62 - 1) * 40 characters, does not fit in 64 bits. The answer must
    // still be an empty page and not text from a position that wrapped round.
    EXPECT_EQ(f.ok("read_project_file", {{"file", "u.txt"}, {"pageSize", 40}, {"page", std::uint64_t(1) << 62}})["content"], "");
    // Without a pageSize, maxChars sets how much is returned, again in characters: these three
    // take 7 bytes.
    EXPECT_EQ(f.ok("read_project_file", {{"file", "u.txt"}, {"maxChars", 3}})["content"], "é字é");

    write_file(f.root / "src/main.c", "int x;\r\nint main() {\n  return MAIN;\n}\n");
    json grep = f.ok("read_project_file", {{"file", "src/main.c"}, {"grep", "MAIN"}});
    EXPECT_EQ(grep, json::parse(R"({"content":"2: int main() {\n3:   return MAIN;","file":"src/main.c","grep":"MAIN","matched":2,"mode":"grep","totalLines":4,"truncated":false})"));
    EXPECT_EQ(f.ok("read_project_file", {{"file", "src/main.c"}, {"grep", "main"}, {"maxChars", 5}})["truncated"], true);
    // A pattern of blanks is treated as none, and the call falls back to paging.
    EXPECT_EQ(f.ok("read_project_file", {{"file", "src/main.c"}, {"grep", "   "}})["mode"], "page");

    // The limit itself is still allowed and one byte more is refused. The page size of 1 keeps the
    // answer small while totalChars shows that the whole file was counted.
    write_file(f.root / "exact.bin", std::string(kProjectFileMaxBytes, 'a'));
    EXPECT_EQ(f.ok("read_project_file", {{"file", "exact.bin"}, {"pageSize", 1}})["totalChars"], kProjectFileMaxBytes);
    write_file(f.root / "over.bin", std::string(kProjectFileMaxBytes + 1, 'a'));
    EXPECT_EQ(f.in_project("read_project_file", {{"file", "over.bin"}}),
              failure("error", "文件过大（5242881 字节，上限 5MB）：请用 grep 过滤或分页读取"));
    // A lone 0xE9 is not valid UTF-8, so the read is refused as a whole instead of returning
    // altered text.
    write_file(f.root / "latin1.txt", "caf\xE9");
    EXPECT_EQ(f.in_project("read_project_file", {{"file", "latin1.txt"}}),
              failure("error", "读取失败（可能是二进制文件）: stream did not contain valid UTF-8"));
    EXPECT_EQ(f.in_project("read_project_file", {{"file", "src"}}), failure("notfound", "不是文件: src（用 list_project_dir 看目录）"));
    EXPECT_EQ(f.in_project("read_project_file", {{"file", "none.txt"}}), failure("notfound", "读不到文件 none.txt: No such file or directory"));
}

// Every arm that takes a file name refuses the same ways out, and nothing outside is written.
TEST(ProjectTools, TheGuardHoldsInEveryArm) {
    ProjectFixture f;
    // The loop asks for this file as .ENV, so the denial has to compare names without regard to
    // case.
    write_file(f.root / ".env", "KEY=1");
    fs::create_directory_symlink(f.outside, f.root / "docs");
    fs::create_symlink(f.outside / "secret.txt", f.root / "leak.txt");
    const json write = {{"content", "pwned"}};
    // The old text does occur in secret.txt. If the link were followed, the edit would succeed and
    // the comparison after the loop would show it.
    const json edit = {{"oldText", "top"}, {"newText", "pwned"}};
    // In order: a linked folder, a linked file, a climb with two dots, an absolute path, a
    // protected name, and a file that does not exist yet in the linked folder. The last has no
    // target to resolve, so its parent has to be checked.
    for (const auto& file : {std::string("docs/secret.txt"), std::string("leak.txt"), std::string("../outside/secret.txt"),
                             (f.outside / "secret.txt").string(), std::string(".ENV"), std::string("docs/new.txt")}) {
        for (const auto& [tool, extra] : std::vector<std::pair<std::string, json>>{
                 {"read_project_file", json::object()}, {"write_project_file", write}, {"edit_project_file", edit}}) {
            json args = extra;
            args["file"] = file;
            json envelope = f.in_project(tool, args);
            EXPECT_EQ(envelope["kind"], "denied") << tool << " " << file << ": " << envelope.dump();
        }
    }
    EXPECT_EQ(read_file(f.outside / "secret.txt"), "top secret");
    EXPECT_FALSE(fs::exists(f.outside / "new.txt"));
    EXPECT_EQ(read_file(f.root / ".env"), "KEY=1");

    // The call names a real project and brings a file and content, so the refusal comes from the
    // token's scope and not from a missing argument or an unknown folder.
    const std::string scoped = f.scoped_token({"local"});
    for (const char* tool : {"inspect_project", "match_project_skills", "read_project_skill", "list_project_dir", "read_project_file",
                             "write_project_file", "edit_project_file", "recall_project_experience", "ask_project"})
        EXPECT_EQ(f.call(tool, {{"path", f.path}, {"file", "a.txt"}, {"content", "x"}}, std::nullopt, scoped),
                  failure("denied", "project_* 工具需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘"))
            << tool;
    EXPECT_FALSE(fs::exists(f.root / "a.txt"));
}

// The second half overwrites the file that the first half created, so the order of the calls
// matters.
TEST(ProjectTools, WriteCreatesAndOverwritesKeepingTheMode) {
    ProjectFixture f;
    EXPECT_EQ(f.ok("write_project_file", {{"file", "new/deep/a.txt"}, {"content", "héllo"}}),
              json::parse(R"({"bytesWritten":6,"created":true,"file":"new/deep/a.txt","note":"已新建文件"})"));
    EXPECT_EQ(read_file(f.root / "new/deep/a.txt"), "héllo");
    // A mode that a newly created file would not normally get, so a replacement that forgot to
    // carry it over would be noticed.
    fs::permissions(f.root / "new/deep/a.txt", fs::perms(0755));
    // Empty content is a valid write that empties the file. It differs from absent content, which
    // is refused below, as is a number: values are not converted to text.
    EXPECT_EQ(f.ok("write_project_file", {{"file", "new/deep/a.txt"}, {"content", ""}}),
              json::parse(R"({"bytesWritten":0,"created":false,"file":"new/deep/a.txt","note":"已覆盖原文件"})"));
    EXPECT_EQ(read_file(f.root / "new/deep/a.txt"), "");
    EXPECT_EQ(tarnlex::testing::mode_of(f.root / "new/deep/a.txt"), 0755u);
    EXPECT_EQ(f.in_project("write_project_file", {{"file", "a.txt"}}), failure("error", "缺少 content"));
    EXPECT_EQ(f.in_project("write_project_file", {{"file", "a.txt"}, {"content", 5}}), failure("error", "缺少 content"));
}

// A write that fails part way (the file size limit) leaves the old file as it was. The limit is
// the whole process's, so the write runs in a fresh one: a fork of this one could inherit a lock
// that another thread (the audit's writer) held at that moment, and hang on it.
void write_past_the_size_limit() {
    ProjectFixture f;
    // The old text is shorter than the 4096 byte limit and is written before the limit is set, so
    // the set-up itself cannot hit it.
    const std::string old_text(1000, 'o');
    write_file(f.root / "keep.txt", old_text);
    // By default this signal ends the process. Ignored, it lets the write return an error, and the
    // tool's own failure path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Calls the tool's function directly, without the server or a token in between.
    RpcReq call;
    call.args = {{"path", f.path}, {"file", "keep.txt"}, {"content", std::string(100'000, 'n')}};
    auto outcome = write_project_file_tool(*f.host.state, call, std::nullopt);
    std::string faults;
    // The order of the tests matters: the error may be read only once the outcome is known to hold
    // no value.
    if (outcome || outcome.error().kind != kind::kError || !outcome.error().message.starts_with("写入失败: "))
        faults += "the write must fail with the write failure text;";
    if (read_file(f.root / "keep.txt") != old_text) faults += "the old file changed;";
    // The project folder should hold keep.txt and nothing else, so one entry means that no
    // temporary file remained.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.root)) ++left;
    if (left != 1) faults += "a temporary file was left behind;";
    std::fputs(faults.c_str(), stderr);
    // Ends at once without running destructors; the exit code carries the verdict to the parent
    // and stderr the reasons.
    std::_Exit(faults.empty() ? 0 : 1);
}

TEST(ProjectToolsDeathTest, AWriteFailingMidWayLeavesTheOldFileWhole) {
    // This style runs the test program anew for the child instead of going on in a fork, which
    // gives the fresh process the function above needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_past_the_size_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(ProjectTools, EditReplacesOnlyWhatItNames) {
    ProjectFixture f;
    const std::string code = "fn a() {}\nfn b() {}\nfn a() {}\n";
    write_file(f.root / "lib.rs", code);
    // The file's expected text is given for refused edits too, so a refusal that had already
    // written something would fail.
    struct Case {
        json args;
        json envelope;
        std::string after;
    };
    auto edited = [](int count) { return json{{"ok", true}, {"data", {{"file", "lib.rs"}, {"replaced", count}}}, {"instance_id", nullptr}}; };
    const std::string twice = "oldText 命中 2 处，不唯一：请扩大上下文使其唯一，或传 replaceAll=true";
    // The rows share one file and run in order. The refused ones leave the code as it was; then
    // each edit starts from the result of the one before, which is why the last row looks for fn
    // b2. A replaceAll given as the string "true" does not count as true, and an empty newText
    // deletes.
    for (const auto& c : std::vector<Case>{
             {{{"oldText", "fn c()"}, {"newText", "x"}}, failure("notfound", "未找到要替换的 oldText（注意缩进/空白需与文件完全一致）"), code},
             {{{"oldText", "fn a() {}"}, {"newText", "x"}}, failure("error", twice), code},
             {{{"oldText", "fn a() {}"}, {"newText", "x"}, {"replaceAll", "true"}}, failure("error", twice), code},
             {{{"oldText", "fn a() {}"}}, failure("error", "缺少 newText"), code},
             {{{"oldText", "fn a() {}"}, {"new_text", "x"}}, failure("error", "缺少 newText"), code},
             {{{"oldText", ""}, {"newText", "x"}}, failure("error", "oldText 不能为空"), code},
             {{{"newText", "x"}}, failure("error", "缺少 oldText"), code},
             {{{"oldText", "fn b() {}"}, {"newText", "fn b2() {}"}}, edited(1),
              "fn a() {}\nfn b2() {}\nfn a() {}\n"},
             {{{"oldText", "fn a() {}\n"}, {"newText", "fn z() {}\n"}, {"replaceAll", true}},
              edited(2), "fn z() {}\nfn b2() {}\nfn z() {}\n"},
             {{{"oldText", "fn b2() {}\n"}, {"newText", ""}}, edited(1),
              "fn z() {}\nfn z() {}\n"},
         }) {
        json args = c.args;
        args["file"] = "lib.rs";
        EXPECT_EQ(f.in_project("edit_project_file", args), c.envelope) << c.args;
        EXPECT_EQ(read_file(f.root / "lib.rs"), c.after) << c.args;
    }
    // An edit does not create files: the answer points to write_project_file, and the check below
    // makes sure nothing appeared.
    EXPECT_EQ(f.in_project("edit_project_file", {{"file", "missing.rs"}, {"oldText", "a"}, {"newText", "b"}}),
              failure("notfound", "文件不存在: missing.rs（新建请用 write_project_file）"));
    EXPECT_FALSE(fs::exists(f.root / "missing.rs"));
    write_file(f.root / "bin.dat", "\xFF\xFE");
    EXPECT_EQ(f.in_project("edit_project_file", {{"file", "bin.dat"}, {"oldText", "a"}, {"newText", "b"}}),
              failure("error", "读取失败: stream did not contain valid UTF-8"));
}

TEST(ProjectTools, RecallMatchesMemoriesAndSessionsByQuery) {
    // The plain fixture is enough: the recall works on stored rows, and /work/app is used as a key
    // that is not created on disk here.
    ToolsFixture f;
    // Two characters, 300 x, 13 characters around the needle and 2500 y make 2815 in all: enough
    // to be cut on both sides of a hit and to exceed the deep limit of 2000.
    const std::string long_text = "开头" + std::string(300, 'x') + " needle here " + std::string(2500, 'y');
    f.host.exec("INSERT INTO project_memories (id, project_path, title, content, category, tags, updated_at) VALUES "
                "('m1', '/work/app', 'Auth flow', ?1, 'decision', 'oauth', '2025-06-03'),"
                "('m2', '/work/app', 'Build', 'use ninja', 'note', 'build', '2025-06-02'),"
                "('m3', '/work/app/', 'Other path', 'needle', 'note', '', '2025-06-01')",
                {long_text});
    f.session({.id = "s1", .title = "Fix login", .project = "/work/app", .last_message = "the NEEDLE was found"});
    // Sessions are compared by a normalised path, so backslashes and a trailing separator still
    // match /work/app. Memories are not: m3 contains the needle but has a trailing slash and stays
    // out.
    f.session({.id = "s2", .title = "Needle in title", .project = "\\work\\app\\"});
    f.session({.id = "s3", .title = "needle without project"});
    f.session({.id = "s4", .title = "needle elsewhere", .project = "/work/other"});

    // The query is trimmed and compared without regard to case, so it finds "needle here" in m1.
    json cheap = f.data("recall_project_experience", {{"path", "/work/app"}, {"query", " NEEDLE "}});
    EXPECT_EQ(cheap["depth"], "cheap");
    ASSERT_EQ(cheap["fromMemory"].size(), 1u) << "memories by their exact path only";
    EXPECT_EQ(cheap["fromMemory"][0]["id"], "m1");
    const std::string window = cheap["fromMemory"][0]["snippet"];
    EXPECT_TRUE(window.starts_with("…") && window.find("needle here") != std::string::npos && window.ends_with("…")) << window;
    std::vector<std::string> ids;
    for (const auto& s : cheap["fromSessions"]) ids.push_back(s["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(cheap["fromSessions"][0]["snippet"], "the NEEDLE was found");
    // The title serves as the snippet here, since this session was given no last message.
    EXPECT_EQ(cheap["fromSessions"][1]["snippet"], "Needle in title");

    json all = f.data("recall_project_experience", {{"path", "/work/app"}});
    ASSERT_EQ(all["fromMemory"].size(), 2u);
    // The opening is cut at 36 characters, 2 + 34, while the title match below gets 160, 2 + 158.
    EXPECT_EQ(all["fromMemory"][0]["snippet"], "开头" + std::string(34, 'x') + "…") << "an empty query hits at the opening";
    EXPECT_EQ(all["fromMemory"][1], json::parse(R"({"category":"note","id":"m2","snippet":"use ninja","tags":"build","title":"Build"})"));
    EXPECT_EQ(all["fromSessions"].size(), 2u);
    EXPECT_EQ(f.data("recall_project_experience", {{"path", "/work/app"}, {"query", "auth"}})["fromMemory"][0]["snippet"],
              "开头" + std::string(158, 'x') + "…")
        << "matched by its title only: the opening, 160 characters";

    // The depth is read without regard to case and reported in lower case.
    json deep = f.data("recall_project_experience", {{"path", "/work/app"}, {"query", "oauth"}, {"depth", "DEEP"}});
    EXPECT_EQ(deep["depth"], "deep");
    ASSERT_EQ(deep["fromMemory"].size(), 1u) << "matched by its tags";
    // 315 characters come before the first y (2 + 300 + 13), so 1685 of the y fill the deep limit
    // of 2000. The find works in bytes, which is right for substr.
    EXPECT_EQ(deep["fromMemory"][0]["snippet"], std::string(long_text.substr(0, long_text.find('y'))) + std::string(2000 - 315, 'y') + "…");
    EXPECT_EQ(deep["fromSessions"], json::array());
    // A path with nothing stored gives an empty list, not an error.
    EXPECT_EQ(f.data("recall_project_experience", {{"path", "/nowhere"}})["fromMemory"], json::array());
}

}  // namespace
}  // namespace tarnlex::mcp_host
