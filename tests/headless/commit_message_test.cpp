// Commit messages from an agent tool: the answer parser, the prompt, the environment by
// provider and profile, and whole runs of stub CLIs found on PATH.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "git/commit_suggestion.h"
#include "headless/commit_message.h"
#include "support/temp_dir.h"

namespace tarnlex::headless {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;
using Messages = std::vector<std::string>;

// Keeps the order of the commits and drops their files, so one equality checks count, order and
// text; the parser test compares the files of the first commit on its own.
Messages messages_of(const git::CommitSuggestion& s) {
    Messages out;
    for (const auto& c : s.commits) out.push_back(c.message);
    return out;
}

TEST(CommitSuggestionParse, JsonOrHeaders) {
    struct Case {
        const char* name;
        std::string raw;
        bool parsed;
        Messages messages;
        std::vector<std::string> first_files;
    };
    // Expected text follows from the input: in the numbered case "1. " and "2. " are stripped and
    // the closing note joins no message. The two twin cases differ only in order: a bare header is
    // dropped when the longer message with that header came before it, and kept when it comes
    // first. When no JSON answer can be read, the text is split at headers, and with no header
    // either it stays one message.
    std::vector<Case> cases = {
        {"fenced json", "```json\n{\"commits\":[{\"files\":[\"a.ts\"],\"message\":\"feat: a\"}]}\n```", true, {"feat: a"}, {"a.ts"}},
        {"text around the braces", "好的：{\"commits\":[{\"message\":\"fix: b\"}]} 以上", true, {"fix: b"}, {}},
        {"element without keys kept", "{\"commits\":[{}]}", true, {""}, {}},
        {"message in its own fence", "{\"commits\":[{\"message\":\"```\\nfeat: c\\n```\"}]}", true, {"feat: c"}, {}},
        {"empty commits falls back whole", "{\"commits\":[]}", false, {"{\"commits\":[]}"}, {}},
        {"numbered headers and a note", "1. feat(ui): add view\n2. fix(api): mend call\n\n说明: two commits", false,
         {"feat(ui): add view", "fix(api): mend call"}, {}},
        {"one-liner after a longer twin dropped", "feat(a): x\n\nbody line\nfeat(a): x", false, {"feat(a): x\n\nbody line"}, {}},
        {"one-liner before a longer twin kept", "feat(a): x\nfeat(a): x\n\nbody", false, {"feat(a): x", "feat(a): x\n\nbody"}, {}},
        {"capitalised types start nothing", "Feat: a\nFIX: b", false, {"Feat: a\nFIX: b"}, {}},
        {"list marks before a header", " - fix(api): mend\n```js\nstill code\n```this line is long enough", false,
         {"fix(api): mend\nstill code\n```this line is long enough"}, {}},
        {"repeated commits key unreadable", "{\"commits\":[{\"message\":\"a\"}],\"commits\":[{\"message\":\"b\"}]}", false,
         {"{\"commits\":[{\"message\":\"a\"}],\"commits\":[{\"message\":\"b\"}]}"}, {}},
    };
    for (const auto& c : cases) {
        // The same raw string is input and expectation: the result has to carry the answer
        // unchanged, whether it was parsed or not.
        auto s = git::parse_commit_suggestion(c.raw);
        EXPECT_EQ(s.parsed, c.parsed) << c.name;
        EXPECT_EQ(messages_of(s), c.messages) << c.name;
        EXPECT_EQ(s.raw, c.raw) << c.name;
        // Guards the index below. Each case expects at least one message, so an empty result has
        // already failed on the line above.
        if (!s.commits.empty()) {
            EXPECT_EQ(s.commits[0].files, c.first_files) << c.name;
        }
    }
    // A lone fence has nothing that closes it and comes back as it is. With both fences present
    // the inner text loses its trailing spaces but keeps the leading ones, so "  x  " becomes "
    // x".
    EXPECT_EQ(git::strip_code_fence("```"), "```");
    EXPECT_EQ(git::strip_code_fence("```\n  x  \n```"), "  x");
}

TEST(CommitPrompt, GeminiGetsTheDiffCutOnACharacterBoundary) {
    // Exactly 6000 bytes still go in whole: the end marker must follow the last letter directly,
    // and the notice of a cut must be absent.
    std::string exact(6000, 'a');
    auto whole = commit_prompt("gemini", "/p", exact, std::nullopt, false);
    EXPECT_NE(whole.find(exact + "\n=== end ==="), std::string::npos);
    EXPECT_EQ(whole.find("已截断"), std::string::npos);
    // A three-byte character across byte 6000 is not split.
    std::string over = std::string(5999, 'a') + "中";
    // 5999 letters and a three-byte character make 6002 bytes. A cut at 6000 would leave one byte
    // of the character behind, so the text ends at 5999; the 2 in the notice is 6002 - 6000.
    auto cut = commit_prompt("gemini", "/p", over, std::nullopt, false);
    EXPECT_NE(cut.find(std::string(5999, 'a') + "\n\n... [diff 过长，已截断 2 字符]\n=== end ==="), std::string::npos);
    auto claude = commit_prompt("claude-code", "/tmp/x.patch", "diff", std::string("  feat: 开头 "), true);
    // The claude stub below cuts the patch path out of this very sentence with sed, so a new
    // wording has to be made in both places.
    EXPECT_TRUE(claude.starts_with("请用 Read 工具读取 /tmp/x.patch 这个 patch 文件的内容")) << claude;
    // The user's opening words are trimmed before they go in: "  feat: 开头 " appears without its
    // outer spaces.
    EXPECT_NE(claude.find("用户已经写的开头（请尽量延续这个语气/方向）：\nfeat: 开头\n\n【selvo-plus-uniapp"), std::string::npos);
    EXPECT_TRUE(claude.ends_with("▸ 示例：`后端 feat(business): 新增优惠券管理`"));
}

TEST(CommitCommand, NoToolRunsWithApprovalsOff) {
    for (std::string provider : {"claude-code", "claude", "opencode", "", "codex", "gemini", "grok", "kimi-code", "codebuddy", "pi"}) {
        auto run = commit_command(provider, "P");
        // The prompt has to be the last argument for each provider, the empty name included; the
        // claude stub relies on this when it takes its last argument as the prompt.
        EXPECT_EQ(run.command.args.back(), "P") << provider;
        for (const auto& a : run.command.args) {
            EXPECT_NE(a, "--dangerously-skip-permissions") << provider;
            EXPECT_NE(a, "--dangerously-bypass-approvals-and-sandbox") << provider;
            EXPECT_NE(a, "--always-approve") << provider;
        }
    }
    // Whole argument lists are compared for these two, so an added or moved flag fails as well:
    // codex stays in a read-only sandbox, and claude is allowed the Read tool, which it needs to
    // open the patch.
    EXPECT_EQ(commit_command("codex", "P").command.args,
              (std::vector<std::string>{"exec", "--skip-git-repo-check", "--sandbox", "read-only", "P"}));
    EXPECT_EQ(commit_command("claude-code", "P").command.args,
              (std::vector<std::string>{"--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json", "P"}));
}

TEST(CommitEnv, ByProviderAndProfile) {
    CommitMessageContext ctx;
    ctx.claude_config_dir = "/inst/.claude";
    // Each id changes one field of the same base profile, so a difference in the result comes from
    // that field alone. "key" matches no branch and gives the base itself; "missing" gives no
    // profile at all.
    ctx.find_profile = [](const std::string& id) -> std::optional<api_config::ApiProfile> {
        api_config::ApiProfile p;
        p.api_key = "k";
        p.base_url = "https://api.example";
        // Shows in the opencode case only, where the base URL variable is named after it:
        // "moonshot-ai" becomes MOONSHOT_AI_BASE_URL.
        p.provider = "moonshot-ai";
        if (id == "oauth") p.auth_type = "oauth";
        if (id == "token") p.key_auth_type = "auth_token";
        if (id == "proxied") p.use_proxy = true;
        if (id == "nourl") p.base_url = "";
        if (id == "missing") return std::nullopt;
        return p;
    };
    // The two proxy sources return different names, so the expected map tells which one was asked:
    // the settings for a profile that uses the proxy, the tool's own when no profile was given or
    // found.
    ctx.settings_proxy_env = [] { return core::EnvMap{{"HTTPS_PROXY", "http://proxy:1"}}; };
    // Echoes the tool name, which shows that the alias "claude" is looked up as "claude-code".
    ctx.tool_proxy_env = [](const std::string& tool) { return core::EnvMap{{"TOOL_PROXY", tool}}; };
    struct Case {
        const char* name;
        std::string provider;
        std::optional<std::string> profile;
        core::EnvMap expected;
    };
    std::vector<Case> cases = {
        {"claude without profile", "claude-code", std::nullopt, {{"CLAUDE_CONFIG_DIR", "/inst/.claude"}, {"TOOL_PROXY", "claude-code"}}},
        {"claude alias", "claude", std::string(""), {{"CLAUDE_CONFIG_DIR", "/inst/.claude"}, {"TOOL_PROXY", "claude-code"}}},
        {"claude key profile", "claude-code", "key", {{"CLAUDE_CONFIG_DIR", "/inst/.claude"}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", "https://api.example"}}},
        {"claude token profile", "claude", "token", {{"CLAUDE_CONFIG_DIR", "/inst/.claude"}, {"ANTHROPIC_AUTH_TOKEN", "k"}, {"ANTHROPIC_BASE_URL", "https://api.example"}}},
        {"oauth profile with proxy gives no key", "codex", "oauth", {}},
        {"profile using the proxy", "gemini", "proxied", {{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "https://api.example"}, {"HTTPS_PROXY", "http://proxy:1"}}},
        {"opencode names by provider", "opencode", "key", {{"OPENAI_API_KEY", "k"}, {"MOONSHOT_AI_BASE_URL", "https://api.example"}}},
        {"no base url", "codex", "nourl", {{"OPENAI_API_KEY", "k"}}},
        {"missing profile", "codex", "missing", {{"TOOL_PROXY", "codex"}}},
        {"empty provider takes no variable", "", "key", {}},
    };
    // The maps are compared whole, so a variable too many fails just like a missing one.
    for (const auto& c : cases) EXPECT_EQ(commit_env(ctx, c.provider, c.profile), c.expected) << c.name;
}

// Stub CLIs that record their arguments and the patch file they were given, and answer as
// FAKE_MODE says.
constexpr const char* kStubClaude = R"(#!/bin/sh
out="$FAKE_RECORD"
printf '%s\n' "$@" > "$out.args"
for a; do last="$a"; done
patch=$(printf '%s\n' "$last" | sed -n '1s/^请用 Read 工具读取 \(.*\) 这个 patch.*/\1/p')
printf '%s' "$patch" > "$out.patch"
stat -c %a "$patch" > "$out.mode"
cat "$patch" > "$out.diff"
case "$FAKE_MODE" in
  ok)
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"draft"}]}}'
    echo 'plain text adds nothing'
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"feat: a"}]}}'
    echo '{"type":"result","result":"{\"commits\":[{\"files\":[\"x\"],\"message\":\"feat: b\"}]}"}' ;;
  stderr) echo ' it broke ' >&2; exit 1 ;;
  partial) echo '{"type":"result","result":"half"}'; exit 2 ;;
  silent) exit 3 ;;
  empty) echo '{"type":"result","result":"  "}' ;;
  hang)
    echo $$ > "$out.pid"
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"draft"}]}}'
    sleep 100000 &
    wait ;;
esac
)";
// Ignores its arguments and FAKE_MODE and prints plain lines. The indented second line shows
// whether leading spaces survive the joining.
constexpr const char* kStubCodex = R"(#!/bin/sh
echo "fix: one"
echo "  body"
)";

struct CommitRun : ::testing::Test {
    TempDir bin, project, records;
    // Declared after the directories, so these overrides are destroyed before the folders that
    // PATH and FAKE_RECORD point into.
    std::unique_ptr<ScopedEnv> path, mode, record;
    std::vector<std::string> chunks;
    CommitMessageContext ctx;

    CommitRun() {
        write_file(bin / "claude", kStubClaude);
        write_file(bin / "codex", kStubCodex);
        fs::permissions(bin / "claude", fs::perms::owner_all);
        fs::permissions(bin / "codex", fs::perms::owner_all);
        // The stubs' folder comes first to win over an installed claude or codex; the rest of PATH
        // stays because the claude stub itself needs sed, stat, cat and sleep.
        std::string search = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        path = std::make_unique<ScopedEnv>("PATH", search.c_str());
        // A path prefix, not a file: the stub appends .args, .patch, .mode, .diff and .pid to it.
        record = std::make_unique<ScopedEnv>("FAKE_RECORD", (records / "run").c_str());
        ctx.claude_config_dir = project.path();
        ctx.on_chunk = [this](const std::string& text) { chunks.push_back(text); };
    }
    // Runs one whole generation and blocks until it ends. Without a provider the claude stub
    // answers.
    Fallible<git::CommitSuggestion> run(const char* fake_mode, std::optional<std::string> provider = std::nullopt,
                                        std::string diff = "diff --git a/x b/x\n+1\n") {
        // A plain assignment would destroy the old override after the new one is built, and the
        // old destructor would then have the last word on FAKE_MODE.
        mode.reset();
        mode = std::make_unique<ScopedEnv>("FAKE_MODE", fake_mode);
        return generate_commit_message(ctx, {provider, std::nullopt, project.path().string(), diff, std::nullopt});
    }
    std::string recorded(const std::string& what) { return read_file(records / ("run." + what)); }
};

TEST_F(CommitRun, TheLastAnswerIsParsedAndThePatchIsGone) {
    auto s = run("ok");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->parsed);
    EXPECT_EQ(messages_of(*s), Messages{"feat: b"});
    // Each output line reports the latest text as a whole, not what was added: the plain line
    // leaves "draft" current, so it is reported twice. The result line comes last and is the one
    // parsed.
    EXPECT_EQ(chunks, (std::vector<std::string>{"draft", "draft", "feat: a",
                                                 "{\"commits\":[{\"files\":[\"x\"],\"message\":\"feat: b\"}]}"}));
    EXPECT_EQ(recorded("diff"), "diff --git a/x b/x\n+1\n");
    EXPECT_EQ(recorded("mode"), "600\n");
    // The stub wrote the path without a line feed, so the record can be used as a path directly.
    EXPECT_FALSE(fs::exists(recorded("patch")));
    EXPECT_EQ(recorded("args").find("--dangerously"), std::string::npos);
}

TEST_F(CommitRun, FailuresSayWhatTheToolSaidAndRemoveThePatch) {
    struct Case {
        const char* mode;
        std::string error;
    };
    // The error takes the first thing there is to tell: stderr, trimmed of its spaces, then the
    // partial output, then a list of likely causes. A blank answer is a failure even with exit
    // code 0.
    std::vector<Case> cases = {
        {"stderr", "claude-code CLI 失败 (exit=1): it broke"},
        {"partial", "claude-code CLI 失败 (exit=2)，部分输出：half"},
        {"silent", "claude-code CLI 失败 (exit=3)，无任何输出。可能原因：\n1) CLI 未安装或不在 PATH"},
        {"empty", "claude-code CLI 退出 0 但未生成任何内容（stderr: ）"},
    };
    for (const auto& c : cases) {
        auto s = run(c.mode);
        ASSERT_FALSE(s) << c.mode;
        EXPECT_TRUE(s.error().starts_with(c.error)) << c.mode << ": " << s.error();
        EXPECT_FALSE(fs::exists(recorded("patch"))) << c.mode;
    }
    // The mode is one that would succeed, so the error can only come from the diff, which holds
    // nothing but white space.
    auto blank = run("ok", std::nullopt, " \n\t\n");
    EXPECT_EQ(blank.error(), "diff 为空，无可生成的提交内容");
}

// A stop ends the tool's run while it writes (its group killed, the patch removed), and a stop
// that comes first keeps the tool from starting; stopping a project with no run says so.
TEST_F(CommitRun, AStopEndsTheRunOrKeepsItFromStarting) {
    CommitRuns runs;
    const std::string folder = project.path().string();
    EXPECT_FALSE(runs.stop(folder));
    // Held by pointer so that the test can take the run off the list before its own scope ends.
    auto listed = std::make_unique<CommitRuns::Run>(runs, folder);
    ctx.cancel = listed->signal();
    std::promise<void> drafted;
    ctx.on_chunk = [&, once = false](const std::string&) mutable {
        // A promise can be fulfilled once and throws on a second set_value, so only the first
        // chunk gets through.
        if (!std::exchange(once, true)) drafted.set_value();
    };
    auto pending = std::async(std::launch::async, [&] { return run("hang"); });
    // The stub writes its pid before it prints the draft, so after this wait the tool is running
    // and its pid file exists.
    drafted.get_future().wait();
    EXPECT_TRUE(runs.stop(folder));
    auto stopped = pending.get();
    listed.reset();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kCommitStoppedText);
    EXPECT_FALSE(fs::exists(recorded("patch")));
    const pid_t tool = std::stoi(recorded("pid"));
    // Signal 0 only asks whether the process exists. A zombie would still count as existing, so -1
    // means it was reaped too.
    EXPECT_EQ(::kill(tool, 0), -1) << "the tool was killed and reaped";
    EXPECT_FALSE(runs.stop(folder)) << "an ended run is no longer listed";

    // The first run left this file behind; without the removal it would look as if the second run
    // had started the tool.
    fs::remove(records / "run.args");
    CommitRuns::Run early(runs, folder);
    ctx.cancel = early.signal();
    EXPECT_TRUE(runs.stop(folder));
    auto never = run("ok");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), kCommitStoppedText);
    EXPECT_FALSE(fs::exists(records / "run.args")) << "the tool never started";
}

TEST_F(CommitRun, PlainOutputJoinsLinesAndSplitsAtHeaders) {
    auto s = run("ok", std::string("codex"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->parsed);
    // The line feed between the two lines is kept and the final one dropped. "  body" starts no
    // header, so it stays in the first message.
    EXPECT_EQ(s->raw, "fix: one\n  body");
    EXPECT_EQ(messages_of(*s), Messages{"fix: one\n  body"});
}

}  // namespace
}  // namespace tarnlex::headless
