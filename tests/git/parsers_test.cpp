// The parsers of git's printed output, on text fixtures.
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

#include "git/limits.h"
#include "git/parsers.h"

namespace tarnlex::git {
namespace {

// The text with every "|" turned into a NUL, the field separator of git's formats.
std::string nul(std::string text) {
    // The NULs are put in afterwards because a std::string made from a literal stops at the first
    // NUL, which would cut the fixture short.
    std::replace(text.begin(), text.end(), '|', '\0');
    return text;
}

TEST(GitParsers, LogRecordsNeedFourFieldsAndKeepExtraNulsInTheDate) {
    // Of five lines three are kept: "short" has only three fields, and the line holding just a
    // carriage return is empty once that is dropped. The last line counts without a newline.
    auto text = nul("abc|subject|Ann|2 days ago\nshort|only|three\n\r\ndef|s|Bob|x|tail\r\nghi|last|Cy|now");
    auto commits = parse_log_records(text);
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[0].hash, "abc");
    EXPECT_EQ(commits[0].message, "subject");
    EXPECT_EQ(commits[0].author, "Ann");
    EXPECT_EQ(commits[0].date, "2 days ago");
    // Only the first three NULs separate fields; whatever follows is the date, so "x" and "tail"
    // stay together with the NUL between them.
    EXPECT_EQ(commits[1].date, nul("x|tail"));
    EXPECT_EQ(commits[2].date, "now");
    EXPECT_TRUE(parse_log_records("").empty());
}

TEST(GitParsers, BranchLines) {
    // The fields are the current mark, the full ref, the subject, the upstream and the
    // ahead/behind text. The tag line ends after the ref and is still a record, with the rest
    // absent.
    auto text = nul("*|refs/heads/main|tip subject|origin/main|\n"
                    " |refs/remotes/origin/dev|remote tip||\n"
                    " |refs/heads/feature||origin/feature|ahead 2, behind 1\n"
                    " |refs/heads/odd|x|origin/odd|ahead x, behind +4\n"
                    " |refs/tags/v1\n");
    auto b = parse_branch_track(text);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].name, "main");
    EXPECT_TRUE(b[0].is_current);
    EXPECT_FALSE(b[0].is_remote);
    EXPECT_EQ(b[0].upstream, "origin/main");
    // No ahead/behind text means no value, which is distinct from a count of zero.
    EXPECT_EQ(b[0].ahead, std::nullopt);
    EXPECT_EQ(b[0].behind, std::nullopt);
    // "refs/heads/" is dropped whole, but from other refs only "refs/" goes, so a remote branch
    // keeps "remotes/" and a tag keeps "tags/".
    EXPECT_EQ(b[1].name, "remotes/origin/dev");
    EXPECT_TRUE(b[1].is_remote);
    EXPECT_FALSE(b[1].is_current);
    EXPECT_EQ(b[1].upstream, std::nullopt);
    EXPECT_EQ(b[2].last_commit, std::nullopt);
    EXPECT_EQ(b[2].ahead, 2u);
    EXPECT_EQ(b[2].behind, 1u);
    // The two counts are read independently: "x" is no number and leaves ahead unset, while "+4"
    // still gives behind 4.
    EXPECT_EQ(b[3].ahead, std::nullopt);
    EXPECT_EQ(b[3].behind, 4u);
    EXPECT_EQ(b[4].name, "tags/v1");
}

// `git branch -v` as a host prints it: alignment spaces, the subject as the last commit, the
// symbolic remote HEAD, and a line without a subject.
TEST(GitParsers, VerboseBranchLines) {
    struct Case {
        std::string line;
        std::string name;
        bool current, remote;
        std::optional<std::string> last_commit;
    };
    const std::vector<Case> cases = {
        {"* main              1a2b3c4 Fix build", "main", true, false, "Fix build"},
        {"  feature/long-name 9f8e7d6 Add tests  with  spaces", "feature/long-name", false, false, "Add tests  with  spaces"},
        {"  remotes/origin/HEAD -> origin/main", "remotes/origin/HEAD", false, true, "origin/main"},
        {"  remotes/origin/dev 0a0a0a0 [ahead 1] Dev", "remotes/origin/dev", false, true, "[ahead 1] Dev"},
        {"  bare 1234567", "bare", false, false, std::nullopt},
    };
    std::string text;
    for (const auto& c : cases) text += c.line + "\r\n";
    // A blank line and a lone "*" name no branch, so the result must have exactly as many entries
    // as there are cases.
    text += "\n*\n";
    auto b = parse_branch_verbose(text);
    ASSERT_EQ(b.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(b[i].name, cases[i].name);
        EXPECT_EQ(b[i].is_current, cases[i].current);
        EXPECT_EQ(b[i].is_remote, cases[i].remote);
        EXPECT_EQ(b[i].last_commit, cases[i].last_commit);
        // This format fills none of these fields; even "[ahead 1]" stays part of the last commit
        // text.
        EXPECT_FALSE(b[i].upstream || b[i].ahead || b[i].behind);
    }
}

// Only a path wrapped in double quotes is decoded, so the bare back\slash is untouched. Octal
// escapes are bytes, not characters: \346\226\207 is E6 96 87, the UTF-8 form of one character. An
// unknown escape such as \q, or a backslash at the end, keeps its backslash. A name that itself
// begins with a quote stays quoted, since its decoded form would look like the start of a quoted
// path.
TEST(GitParsers, UnquotePath) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain/path.txt", "plain/path.txt"},
        {R"(back\slash)", R"(back\slash)"},
        {R"("a\"b")", "a\"b"},
        {R"("\346\226\207\344\273\266.txt")", "文件.txt"},
        {R"("tab\there")", "tab\there"},
        {R"("\\x")", "\\x"},
        {R"("\q")", "\\q"},
        {R"("end\")", "end\\"},
        // Bytes that are not UTF-8 stay quoted, one component at a time, so the page can hand them back.
        {R"("dir/caf\351.txt")", R"(dir/"caf\351.txt")"},
        {R"("\"lead")", R"("\"lead")"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unquote_path(c.in), c.out) << c.in;
}

TEST(GitParsers, DiffFilesCountsAndPaths) {
    auto text =
        "preamble dropped\n"
        "diff --git a/one.txt b/one.txt\nindex 1..2 100644\n--- a/one.txt\n+++ b/one.txt\n"
        "@@ -1,2 +1,2 @@\n-old\n+new\n+++ added line starting with two plus\n--- removed starting with two hyphens\n ctx\n"
        "diff --git \"a/q\\\"x\" \"b/q\\\"x\"\n@@ -0,0 +1 @@\n+x\n";
    auto files = parse_diff_files(text);
    // Text before the first "diff --git" line belongs to no file and is dropped.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "one.txt");
    // Inside a hunk "+++" and "---" are an added and a removed line; only the header's are names.
    EXPECT_EQ(files[0].additions, 2u);
    // The two are "-old" and the line beginning "--- removed".
    EXPECT_EQ(files[0].deletions, 2u);
    EXPECT_TRUE(files[0].diff.starts_with("diff --git a/one.txt b/one.txt\n"));
    EXPECT_TRUE(files[0].diff.ends_with(" ctx\n"));
    // This file has no "---" or "+++" header lines, so its name can only come from the quoted
    // "diff --git" line, with the escape undone and "b/" or "a/" removed.
    EXPECT_EQ(files[1].path, "q\"x");
    EXPECT_EQ(files[1].additions, 1u);
    EXPECT_TRUE(parse_diff_files("").empty());
}

TEST(GitParsers, DiffCutAtTheFirstHunkPastTheLimit) {
    // 900 hunks of 1012 bytes: the file passes 819200 bytes in the middle of a hunk.
    std::string big = "diff --git a/big b/big\n";
    // One sign, 98 letters and a newline make exactly 100 bytes, which keeps the size sum at the
    // end simple.
    const std::string line = "+" + std::string(98, 'x') + "\n";
    for (int h = 0; h < 900; ++h) {
        big += "@@ -1 +1 @@\n";
        for (int i = 0; i < 10; ++i) big += line;
    }
    big += "diff --git a/small b/small\n@@ -1 +1 @@\n+s\n";
    auto files = parse_diff_files(big);
    ASSERT_EQ(files.size(), 2u);
    const auto& cut = files[0].diff;
    EXPECT_TRUE(cut.ends_with(kDiffCutNotice));
    EXPECT_EQ(kDiffCutNotice.size(), 88u);
    // The notice is taken off first, so that the sizes below measure the diff alone.
    auto kept = cut.substr(0, cut.size() - kDiffCutNotice.size());
    EXPECT_GT(kept.size(), limits::kDiffCutBytes);
    EXPECT_LT(kept.size(), limits::kDiffCutBytes + 1100);  // at most one hunk beyond the limit
    EXPECT_TRUE(kept.ends_with(line));                      // the cut falls on a hunk boundary
    // Ties the count to the kept text: 23 bytes of file header, 12 for each hunk header and 100
    // for each line. After 809 hunks the size is 818731, still under the limit; the 810th brings
    // it to 819743. So additions is 8100, not the 9000 of the full input: lines that were cut are
    // not counted.
    EXPECT_EQ(files[0].additions * 100 + (files[0].additions / 10) * 12 + 23, kept.size());
    // The next file starts fresh.
    EXPECT_EQ(files[1].path, "small");
    EXPECT_EQ(files[1].additions, 1u);
    EXPECT_EQ(files[1].diff, "diff --git a/small b/small\n@@ -1 +1 @@\n+s\n");
}

// The first letter is the index column, the second the work tree column. An entry is staged when
// the first is neither blank, "?" nor "!" and the pair is not unmerged. Where both columns say
// something, as in "RM", the rename wins over the modification.
TEST(GitParsers, PorcelainXYTable) {
    struct Case {
        std::string xy, status;
        bool staged;
    } cases[] = {
        {" M", "modified", false}, {"M ", "modified", true},  {"MM", "modified", true},  {"A ", "added", true},
        {"??", "untracked", false},
        {"!!", "ignored", false},  {"!U", "conflict", false}, {"!D", "deleted", false},  {"!M", "modified", false},
        {"?D", "deleted", false},  {"?U", "conflict", false}, {"?M", "modified", false}, {" D", "deleted", false},
        {"C ", "copied", true},    {"R ", "renamed", true},   {"RM", "renamed", true},   {" U", "conflict", false},
        {"T ", "modified", true},  {" T", "modified", false},
        // The seven unmerged pairs: conflicts, none of them staged.
        {"DD", "conflict", false}, {"AU", "conflict", false}, {"UD", "conflict", false}, {"UA", "conflict", false},
        {"DU", "conflict", false}, {"AA", "conflict", false}, {"UU", "conflict", false},
    };
    for (const auto& c : cases) {
        auto st = parse_status(c.xy + " file.txt\n");
        ASSERT_EQ(st.files.size(), 1u) << c.xy;
        EXPECT_EQ(st.files[0].status, c.status) << c.xy;
        EXPECT_EQ(st.files[0].staged, c.staged) << c.xy;
        EXPECT_EQ(st.files[0].path, "file.txt");
    }
}

TEST(GitParsers, PorcelainHeaderRenamesAndCounts) {
    auto st = parse_status(
        "## main...origin/main [ahead 2, behind 1]\n"
        "R  old name.txt -> new name.txt\n M \"tab\\there\"\n?? new.txt\nA  added.txt\nx\n\n");
    EXPECT_EQ(st.branch, "main");
    EXPECT_EQ(st.ahead, 2u);
    EXPECT_EQ(st.behind, 1u);
    // The lone "x" is too short for two status letters and a path, and is dropped together with
    // the blank line.
    ASSERT_EQ(st.files.size(), 4u);
    // A rename is listed under its new name, and spaces inside names do not split it.
    EXPECT_EQ(st.files[0].path, "new name.txt");
    EXPECT_EQ(st.files[0].status, "renamed");
    EXPECT_EQ(st.files[1].path, "tab\there");
    // The rename and the addition are staged; new.txt is counted as untracked only, and the file
    // with the tab as modified only.
    EXPECT_EQ(st.staged_count, 2u);
    EXPECT_EQ(st.modified_count, 1u);
    EXPECT_EQ(st.untracked_count, 1u);

    // A missing side of the bracket counts as 0, and so does an upstream that is gone. A detached
    // HEAD gives an empty branch, while a repository without commits still names its branch.
    struct Header {
        std::string line, branch;
        std::uint32_t ahead, behind;
    } headers[] = {
        {"## main...origin/main", "main", 0, 0},
        {"## main...origin/main [behind 4]", "main", 0, 4},
        {"## main...origin/main [gone]", "main", 0, 0},
        {"## HEAD (no branch)", "", 0, 0},
        {"## No commits yet on main", "main", 0, 0},
        {"## feature", "feature", 0, 0},
    };
    for (const auto& h : headers) {
        auto s = parse_status(h.line + "\n");
        EXPECT_EQ(s.branch, h.branch) << h.line;
        EXPECT_EQ(s.ahead, h.ahead) << h.line;
        EXPECT_EQ(s.behind, h.behind) << h.line;
    }
}

TEST(GitParsers, NameStatusAndRemotes) {
    // Of seven lines four are kept: the blank one, the "M" with an empty path and "bad" without a
    // tab are dropped. The score in "R100" is ignored, and the second path is the one reported.
    auto files = parse_name_status("A\tnew.txt\nR100\told.txt\tmoved.txt\nD\tgone\nT\tlink\n  \nM\t\nbad\n");
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].status, "added");
    EXPECT_EQ(files[1].status, "renamed");
    EXPECT_EQ(files[1].path, "moved.txt");
    EXPECT_EQ(files[2].status, "deleted");
    EXPECT_EQ(files[3].status, "modified");
    for (const auto& f : files) EXPECT_FALSE(f.staged);

    auto remotes = parse_remotes(
        "origin\t/srv/a.git (fetch)\r\norigin\t/srv/b.git (push)\nspaced\t/srv/with blank (fetch)\n(fetch)\n");
    // The push line adds no second origin and does not replace its URL. The last line has neither
    // name nor URL and is dropped.
    ASSERT_EQ(remotes.size(), 2u);
    EXPECT_EQ(remotes[0].name, "origin");
    EXPECT_EQ(remotes[0].url, "/srv/a.git");
    EXPECT_EQ(remotes[1].url, "/srv/with");
}

}  // namespace
}  // namespace tarnlex::git
