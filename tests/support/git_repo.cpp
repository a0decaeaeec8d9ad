/*
 * Builds throwaway repositories by running the real git command in a given folder, allowing 30
 * seconds for each run. Repo's members go through git_in, which turns a failing git into a test
 * failure, while runs meant to stop on a conflict go through git_may_fail. The operation cases
 * start from two branches that change the same line and then drive git into the state their
 * expected values describe.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/text.h"

namespace tarnlex::git::testing {

const std::vector<std::string>& awkward_names() {
    static const std::vector<std::string> names = {
        "tab\there.txt", "new\nline.txt", "quote\"d.txt", "back\\slash.txt", "a b/c.txt", "sp ace.txt",
        "old -> new.txt", "文件 名.txt", "caf\xE9.txt", "dir\xFF/inner.txt", "\"lead.txt", "[x].txt",
    };
    return names;
}

std::string git_in(const std::filesystem::path& dir, std::initializer_list<std::string> args) {
    auto cmd = core::hidden_command("git");
    cmd.cwd = dir;
    for (const auto& a : args) cmd.arg(a);
    auto out = core::run_hidden(cmd, std::chrono::seconds(30));
    if (!out) {
        ADD_FAILURE() << "git could not run: " << out.error().message;
        // ADD_FAILURE records the failure without ending the test, so callers go on with an empty
        // string.
        return {};
    }
    if (out->exit_code != 0) ADD_FAILURE() << "git failed in " << dir << ": " << out->stderr_data;
    return out->stdout_data;
}

Repo::Repo() : root_(tmp_ / "repo") {
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.invalid"});
    // The repository's own setting overrides a global one, so commits do not ask for a signing
    // key.
    git({"config", "commit.gpgsign", "false"});
}

void Repo::write(const std::string& rel, const std::string& text) const { tarnlex::testing::write_file(root_ / rel, text); }

std::string Repo::commit_file(const std::string& rel, const std::string& text, const std::string& message) const {
    write(rel, text);
    // The -- ends the options, so a name that begins with a dash is still taken as a path.
    git({"add", "--", rel});
    git({"commit", "-q", "-m", message});
    return core::trim(git({"rev-parse", "HEAD"}));
}

std::filesystem::path Repo::add_bare_origin() const {
    auto bare = tmp_ / "origin.git";
    git_in(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git({"remote", "add", "origin", bare.string()});
    return bare;
}

namespace {

// main and feature changing the same line of f.txt apart, main checked out.
void conflicting(const Repo& repo) {
    // Leaves three commits: "base", and on top of it "feature" and "main" on their own branches.
    // From main, HEAD~1 is therefore "base".
    repo.commit_file("f.txt", "base\n", "base");
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.commit_file("f.txt", "feature\n", "feature");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("f.txt", "main\n", "main");
}

// A git run that stops on the conflict, which is its failure.
void git_may_fail(const Repo& repo, std::vector<std::string> args) {
    auto cmd = core::hidden_command("git");
    cmd.cwd = repo.root();
    cmd.args = std::move(args);
    // Asserts only that git could be run; the exit code is not looked at, since stopping on the
    // conflict makes it nonzero.
    ASSERT_TRUE(core::run_hidden(cmd, std::chrono::seconds(30)));
}

}  // namespace

const std::vector<OperationCase>& operation_cases() {
    // The revert case commits "later" over "main" and then reverts HEAD~1, the "main" commit. The
    // line that commit wrote has changed since, so git cannot undo it and stops.
    static const std::vector<OperationCase> cases = {
        {"clean", [](const Repo& r) { conflicting(r); }, "", "main", false},
        {"detached", [](const Repo& r) { conflicting(r); r.git({"checkout", "-q", "--detach", "HEAD~1"}); }, "", "", true},
        {"merge", [](const Repo& r) { conflicting(r); git_may_fail(r, {"merge", "feature"}); }, "merge", "main", false},
        {"rebase", [](const Repo& r) { conflicting(r); r.git({"checkout", "-q", "feature"}); git_may_fail(r, {"rebase", "main"}); },
         "rebase", "feature", true},
        {"interactive rebase", [](const Repo& r) {
             conflicting(r);
             r.git({"checkout", "-q", "feature"});
             // The command true serves as the editor of the rebase's step list: it exits at once
             // and leaves the list as git wrote it.
             git_may_fail(r, {"-c", "sequence.editor=true", "rebase", "-i", "main"});
         }, "rebase", "feature", true},
        {"cherry-pick", [](const Repo& r) { conflicting(r); git_may_fail(r, {"cherry-pick", "feature"}); }, "cherry-pick", "main", false},
        {"revert", [](const Repo& r) { conflicting(r); r.commit_file("f.txt", "later\n", "later"); git_may_fail(r, {"revert", "--no-edit", "HEAD~1"}); },
         "revert", "main", false},
    };
    return cases;
}

void change_every_awkward_name(const Repo& repo) {
    repo.write("x.txt", "one\n");
    for (const auto& n : awkward_names()) repo.write(n, "one\n");
    // Staging with -A passes none of the names on a command line, where "[x].txt" would be read as
    // a pattern.
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "names"});
    repo.write("x.txt", "two\n");
    for (const auto& n : awkward_names()) repo.write(n, "two\n");
}

}  // namespace tarnlex::git::testing
