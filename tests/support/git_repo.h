#pragma once
// Real git repositories in temporary folders for the local and remote git tests, and a bare remote.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnlex::git::testing {

// Runs git in dir with the given arguments; the test fails when git does. Gives standard output.
std::string git_in(const std::filesystem::path& dir, std::initializer_list<std::string> args);

// File names as bytes that people's repositories hold and git quotes, misreads or cannot decode:
// control characters, quotes, a backslash, a space in a folder, an arrow, Chinese, names that are
// not UTF-8, a leading quote, and "[x].txt", which as a glob also matches x.txt.
const std::vector<std::string>& awkward_names();

// A fresh repository on branch main with a fixed identity, inside its own temporary folder.
class Repo {
public:
    Repo();
    const std::filesystem::path& root() const { return root_; }
    std::string path() const { return root_.string(); }
    std::filesystem::path parent() const { return tmp_.path(); }
    std::string git(std::initializer_list<std::string> args) const { return git_in(root_, args); }
    void write(const std::string& rel, const std::string& text) const;
    // Writes, stages and commits one file; gives the new commit's full hash.
    std::string commit_file(const std::string& rel, const std::string& text, const std::string& message) const;
    // A bare repository beside this one, added as remote "origin".
    std::filesystem::path add_bare_origin() const;

private:
    tarnlex::testing::TempDir tmp_;
    std::filesystem::path root_;
};

// Every awkward name, and x.txt (what "[x].txt" matches as a glob), committed and then changed, so
// that each is a modified file of the repository.
void change_every_awkward_name(const Repo& repo);

// A repository in the middle of something (or of nothing), and what its status must say: the
// operation, the branch (during a rebase the one being rebased) and whether HEAD is detached.
struct OperationCase {
    std::string name;
    std::function<void(const Repo&)> make;
    std::string operation, branch;
    bool detached;
};
// Clean, detached, merge, rebase, interactive rebase, cherry-pick and revert, each stopped on a conflict.
const std::vector<OperationCase>& operation_cases();

}  // namespace tarnlex::git::testing
