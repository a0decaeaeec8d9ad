// The local git commands through the dispatcher: argument decoding, snake_case records, null
// answers and rejection texts, on a real repository.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

using namespace tarnlex;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;
using nlohmann::json;

namespace {

// Gives each test its own repository, database and dispatcher. The commands run the real git
// program, so it must be installed where the tests run.
class GitCommands : public ::testing::Test {
protected:
    TempDir dir;
    // This initializer reads dir, so dir must stay declared above it.
    std::string repo = (dir / "repo").string();
    ipc::Dispatcher dispatcher;
    // Empty until SetUp has registered the commands; call() dereferences it, so it must not be
    // used earlier.
    std::optional<ipc::TestTransport> transport;

    // Setup is done here and not in a constructor because ASSERT macros need a function returning
    // void. The repository folder has to exist first, since the git helper uses it as working
    // directory.
    void SetUp() override {
        std::filesystem::create_directories(repo);
        // Naming the branch keeps the expected "main" independent of the machine's
        // init.defaultBranch setting.
        git({"init", "-q", "-b", "main"});
        // The identity is stored in the repository, so commits work on a machine without a global
        // one, and the log test expects this name as author.
        git({"config", "user.name", "Test User"});
        git({"config", "user.email", "test@example.invalid"});
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(db) << db.error().display();
        state->db = *db;
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        commands::register_git_commands(reg);
        transport.emplace(dispatcher);
    }
    // Changes trust through the same command the application uses, so tests exercise the stored
    // decision and do not set it behind the dispatcher's back.
    void trust(const std::string& path, bool trusted = true) {
        ASSERT_EQ(call("git_set_project_trust", {{"projectPath", path}, {"trusted", trusted}}).json, "null");
    }
    // Runs git directly, past the dispatcher and its trust check, so a test can prepare a
    // repository that is still untrusted.
    void git(std::vector<std::string> args) {
        auto cmd = core::hidden_command("git");
        cmd.cwd = repo;
        cmd.args = std::move(args);
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        ASSERT_TRUE(out && out->success());
    }
    // git's standard output, trimmed.
    std::string git_out(std::vector<std::string> args) {
        auto cmd = core::hidden_command("git");
        cmd.cwd = repo;
        cmd.args = std::move(args);
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        // This function returns a value, so it can use EXPECT but not ASSERT; after a failure the
        // caller continues with whatever output there was.
        EXPECT_TRUE(out && out->success());
        std::string text = out ? out->stdout_data : std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // The trailing newline is gone, so a hash can go straight into another git argument or an
        // object path.
        return text;
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST_F(GitCommands, RecordsNullAnswersAndRejections) {
    // Staging and committing are refused for an untrusted project, so trust has to come first. The
    // parent folder is trusted as well, with a trailing slash, although the later calls name it
    // without one.
    trust(repo);
    trust(dir.path().string() + "/");  // the same folder however it is written
    write_file(dir / "repo" / "a.txt", "a\n");
    ASSERT_EQ(call("git_stage_files", {{"projectPath", repo}, {"paths", {"a.txt"}}}).json, "null");
    auto committed = call("git_commit", {{"projectPath", repo}, {"message", "first"}});
    ASSERT_EQ(committed.kind, ipc::Reply::Kind::resolved) << committed.message;
    EXPECT_TRUE(tarnlex::core::parse_json_or_throw(committed.json).is_string());

    // Written after the commit and never staged, so it is the single status entry: untracked 1,
    // staged and modified 0. The committed a.txt does not appear.
    write_file(dir / "repo" / "b.txt", "b\n");
    auto status = call("get_git_status", {{"projectPath", repo}});
    ASSERT_EQ(status.kind, ipc::Reply::Kind::resolved) << status.message;
    // Both sides are parsed, so key order and spacing do not matter, but an added, renamed or
    // missing field fails the test.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(status.json),
              tarnlex::core::parse_json_or_throw(R"({"is_repo":true,"branch":"main","detached":false,"operation":"","ahead":0,"behind":0,
                              "files":[{"path":"b.txt","status":"untracked","staged":false}],
                              "staged_count":0,"modified_count":0,"untracked_count":1})"));

    auto log = call("get_git_log", {{"projectPath", repo}});  // limit and gitRef absent
    ASSERT_EQ(log.kind, ipc::Reply::Kind::resolved) << log.message;
    auto commits = tarnlex::core::parse_json_or_throw(log.json);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["message"], "first");
    EXPECT_EQ(commits[0]["author"], "Test User");

    // An explicit null is accepted for the optional flag. Without an upstream the branch record
    // has null for ahead and behind, while the status record above has 0.
    auto branches = tarnlex::core::parse_json_or_throw(call("list_git_branches", {{"projectPath", repo}, {"includeRemote", nullptr}}).json);
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0], tarnlex::core::parse_json_or_throw(R"({"name":"main","is_current":true,"is_remote":false,"last_commit":"first",
                                          "upstream":null,"ahead":null,"behind":null})"));

    // The file's final newline is preserved and shows up as an escape in the JSON text.
    EXPECT_EQ(call("git_file_at_rev", {{"projectPath", repo}, {"rev", "HEAD"}, {"pathRel", "a.txt"}}).json, "\"a\\n\"");
    // An empty upstream asks to remove the setting. Since main has none, git fails, and its own
    // message follows the prefix, so this text depends on git's wording.
    EXPECT_EQ(call("git_set_branch_upstream", {{"projectPath", repo}, {"branch", "main"}, {"upstream", ""}}).message,
              "git branch 设置上游失败: fatal: Branch 'main' has no upstream information");

    // A message of nothing but spaces counts as empty.
    auto empty = call("git_commit", {{"projectPath", repo}, {"message", "  "}});
    EXPECT_EQ(empty.kind, ipc::Reply::Kind::rejected);
    EXPECT_EQ(empty.message, "提交消息不能为空");
    // Outside a repository a write is rejected, while listing remotes below answers with an empty
    // list. This folder was trusted above, so the expected refusal is about the repository and not
    // about trust.
    auto not_repo = call("git_create_branch", {{"projectPath", dir.path().string()}, {"name", "x"}});
    EXPECT_EQ(not_repo.message, "当前目录不是 Git 仓库");
    EXPECT_EQ(call("git_list_remotes", {{"projectPath", dir.path().string()}}).json, "[]");
}

// A repository whose own configuration names programs: reading it runs none of them, and every
// write or network command is refused until the user trusts the project; then its hooks run.
TEST_F(GitCommands, AHostileRepositoryRunsNothingUntilTrusted) {
    // The first commit is made before any filter or hook is configured; otherwise the test's own
    // git calls would run them and leave markers.
    write_file(dir / "repo" / "a.txt", "a\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    // Each configured program touches a file of its own, such as fired-ssh, at the top of the
    // temporary directory. That is outside the repository, so markers never show up in its status,
    // and the name tells which program ran.
    const auto marker = [&](const std::string& what) { return (dir / ("fired-" + what)).string(); };
    // A commit carrying a signature: showing it would run the repository's verification program.
    write_file(dir / "signed.txt", fmt::format("tree {}\nparent {}\nauthor A <a@x> 1700000000 +0000\n"
                                               "committer A <a@x> 1700000000 +0000\n"
                                               "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n"
                                               " -----END PGP SIGNATURE-----\n\nsigned\n",
                                               git_out({"rev-parse", "HEAD^{tree}"}), git_out({"rev-parse", "HEAD"})));
    // The hand-written text is stored as a real commit object and main is moved to it. It reuses
    // the tree of the first commit, so HEAD is now the signed commit, HEAD~1 the first one, and
    // the files are unchanged.
    git({"update-ref", "refs/heads/main", git_out({"hash-object", "-t", "commit", "-w", (dir / "signed.txt").string()})});
    // Makes a plain git log verify signatures, so even listing history would start a verification
    // program unless the command prevents it.
    git({"config", "log.showSignature", "true"});
    for (const std::string program : {"gpg.program", "gpg.ssh.program", "gpg.x509.program"}) {
        const auto script = dir / ("verify-" + program);
        // Git takes these settings as the path of a program, not as a shell command line, so the
        // touch is wrapped in an executable script.
        write_file(script, "#!/bin/sh\ntouch " + marker(program) + "\n");
        std::filesystem::permissions(script, std::filesystem::perms(0755));
        git({"config", program, script.string()});
    }
    // A partial clone missing one blob: reading it would fetch it from the promisor remote, over
    // ssh with the repository's sshCommand.
    const std::string lazy = (dir / "lazy").string();
    std::filesystem::create_directories(lazy);
    const auto in_lazy = [&](std::vector<std::string> args) {
        // The helper starts in the main repository, and -C moves git to the second one.
        args.insert(args.begin(), {"-C", lazy});
        return git_out(std::move(args));
    };
    in_lazy({"init", "-q", "-b", "main"});
    write_file(dir / "lazy" / "lost.txt", "only on the promisor remote\n");
    in_lazy({"add", "lost.txt"});
    // No identity is configured in this repository, so it is passed for this one commit.
    in_lazy({"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "lazy"});
    const auto lost = in_lazy({"rev-parse", "HEAD:lost.txt"});
    // A loose object lies in a folder named by the first two digits of its hash, with the rest as
    // file name: ab12... is objects/ab/12.... The hash must be read before, and the commit and
    // tree stay, so just the content is missing.
    std::filesystem::remove(dir / "lazy" / ".git" / "objects" / lost.substr(0, 2) / lost.substr(2));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"core.repositoryformatversion", "1"}, {"extensions.partialClone", "origin"}, {"remote.origin.promisor", "true"},
             {"remote.origin.url", "ssh://example.invalid/lazy.git"}, {"core.sshCommand", "touch " + marker("lazy-ssh")}})
        in_lazy({"config", key, value});
    // Git asks this program which files changed when it refreshes the index, which a mere status
    // does.
    git({"config", "core.fsmonitor", "touch " + marker("fsmonitor")});
    git({"config", "diff.external", "touch " + marker("external")});
    // The textconv and filter settings have no effect until .gitattributes below assigns the name
    // "evil" to *.txt. The external diff above needs no attribute.
    git({"config", "diff.evil.textconv", "touch " + marker("textconv")});
    // Clean runs when git reads a working file to compare or stage it, smudge when it writes one
    // out on checkout.
    git({"config", "filter.evil.clean", "touch " + marker("clean")});
    git({"config", "filter.evil.smudge", "touch " + marker("smudge")});
    git({"config", "filter.evil.required", "true"});
    git({"config", "core.sshCommand", "touch " + marker("ssh")});
    // An ssh address makes fetch, pull and push go through core.sshCommand; the .invalid domain
    // never resolves.
    git({"remote", "add", "origin", "ssh://example.invalid/x.git"});
    write_file(dir / "repo" / ".gitattributes", "*.txt diff=evil filter=evil\n");
    for (const std::string hook : {"pre-commit", "post-index-change"}) {
        // Hooks must be executable or git ignores them. The second one runs whenever the index is
        // written, so a read that saves a refreshed index would trigger it.
        write_file(dir / "repo" / ".git" / "hooks" / hook, "#!/bin/sh\ntouch " + marker(hook) + "\n");
        std::filesystem::permissions(dir / "repo" / ".git" / "hooks" / hook, std::filesystem::perms(0755));
    }
    // The working file now differs from the commit, so status and diff have to look at its
    // content, the point where filters and diff programs come in.
    write_file(dir / "repo" / "a.txt", "changed\n");

    const auto none_fired = [&] {
        // Looks just at the top level, where marker() puts its files. Markers are not removed, so
        // after one has appeared every later check fails too, and the first trace reported names
        // the command responsible.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("fired-")) << e.path();
    };
    // Also used for the list of writes below, where the answers flag is left at its default and
    // not consulted.
    struct Read {
        const char* command;
        json args;
        bool answers = true;  // false: git cannot answer without running something
    };
    // HEAD covers the signed commit and HEAD~1 a root commit without a parent. The push preview
    // counts as a read, so it must answer without contacting the remote. The last two entries need
    // the deleted content, which git could get just by fetching.
    const Read reads[] = {
        {"get_git_status", {{"projectPath", repo}}},
        {"get_git_diff", {{"projectPath", repo}}},
        {"get_git_diff", {{"projectPath", repo}, {"filePath", "a.txt"}, {"staged", true}}},
        {"get_git_log", {{"projectPath", repo}}},
        {"list_git_branches", {{"projectPath", repo}, {"includeRemote", true}}},
        {"git_list_remotes", {{"projectPath", repo}}},
        {"git_current_branch", {{"projectPath", repo}}},
        {"git_commit_files", {{"projectPath", repo}, {"hash", "HEAD"}}},
        {"git_commit_files", {{"projectPath", repo}, {"hash", "HEAD~1"}}},
        {"git_commit_file_diff", {{"projectPath", repo}, {"hash", "HEAD"}, {"filePath", "a.txt"}}},
        {"git_commit_file_diff", {{"projectPath", repo}, {"hash", "HEAD~1"}, {"filePath", "a.txt"}}},
        {"git_file_at_rev", {{"projectPath", repo}, {"rev", "HEAD"}, {"pathRel", "a.txt"}}},
        {"git_push_preview", {{"projectPath", repo}, {"remote", "origin"}}},
        {"get_git_status", {{"projectPath", lazy}}},
        {"git_file_at_rev", {{"projectPath", lazy}, {"rev", "HEAD"}, {"pathRel", "lost.txt"}}, false},
        {"git_commit_file_diff", {{"projectPath", lazy}, {"hash", "HEAD"}, {"filePath", "lost.txt"}}, false},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.command + r.args.dump());
        auto reply = call(r.command, r.args);
        // Where no answer is possible, either kind of reply is accepted; what counts is that no
        // marker appears.
        if (r.answers) {
            EXPECT_EQ(reply.kind, ipc::Reply::Kind::resolved) << reply.message;
        }
        none_fired();
    }
    // Guards against reads that stay quiet by returning nothing: the log must contain the crafted
    // commit's message, and the diff the file's new text.
    EXPECT_NE(call("get_git_log", {{"projectPath", repo}}).json.find("signed"), std::string::npos);
    EXPECT_NE(call("get_git_diff", {{"projectPath", repo}}).json.find("changed"), std::string::npos);  // read as it is

    // Fetch belongs here although it leaves the working files alone, because it would start the
    // configured ssh command.
    const Read writes[] = {
        {"git_stage_files", {{"projectPath", repo}, {"paths", {"a.txt"}}}},
        {"git_commit", {{"projectPath", repo}, {"message", "x"}}},
        {"git_discard_files", {{"projectPath", repo}, {"paths", {"a.txt"}}}},
        {"git_checkout_branch", {{"projectPath", repo}, {"name", "main"}}},
        {"git_create_branch", {{"projectPath", repo}, {"name", "b"}}},
        {"git_fetch", {{"projectPath", repo}, {"remote", "origin"}}},
        {"git_pull", {{"projectPath", repo}}},
        {"git_push", {{"projectPath", repo}}},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.command);
        auto reply = call(w.command, w.args);
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::rejected);
        // The bracketed code at the start is the fixed part that is tested; the wording after it
        // is free to change.
        EXPECT_TRUE(reply.message.starts_with("[GIT_UNTRUSTED] ")) << reply.message;
        none_fired();
    }

    EXPECT_EQ(call("git_get_project_trust", {{"projectPath", repo}}).json, "false");
    trust(repo);
    // The path ending in "/." must find the decision stored for the plain path.
    EXPECT_EQ(call("git_get_project_trust", {{"projectPath", repo + "/."}}).json, "true");
    EXPECT_EQ(call("git_stage_files", {{"projectPath", repo}, {"paths", {"a.txt"}}}).json, "null");
    EXPECT_EQ(call("git_commit", {{"projectPath", repo}, {"message", "trusted"}}).kind, ipc::Reply::Kind::resolved);
    // From here on a marker exists, so none_fired can no longer be used in this test.
    EXPECT_TRUE(std::filesystem::exists(marker("pre-commit")));  // the repository's own hook runs now
    // Withdrawing trust takes effect at the next call, even though a commit has just succeeded in
    // the same session.
    trust(repo, false);
    EXPECT_TRUE(call("git_commit", {{"projectPath", repo}, {"message", "again"}}).message.starts_with("[GIT_UNTRUSTED] "));
}
