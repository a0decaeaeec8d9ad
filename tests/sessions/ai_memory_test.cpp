// AI memory generation: the read-only command lines, the reading of each output style, and
// whole runs of a fake agent CLI found on PATH (argument vector, copy removed, failures).
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "sessions/ai_memory.h"
#include "support/temp_dir.h"

namespace tarnlex::sessions {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Argument lists are compared whole, so an added, dropped or reordered flag fails the row. The
// prompt P has to arrive as one separate element, with no quoting around it. The opencode row
// expects the claude program with the same arguments as claude-code, so a provider id and the
// program started for it can differ.
TEST(AiMemoryCommand, EveryToolRunsReadOnlyWithThePromptAsOneArgument) {
    struct Case {
        std::string provider;
        std::string program;
        std::vector<std::string> args;
        AgentOutput output;
    } cases[] = {
        {"claude-code", "claude", {"--permission-mode", "plan", "--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json", "P"}, AgentOutput::Events},
        {"opencode", "claude", {"--permission-mode", "plan", "--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json", "P"}, AgentOutput::Events},
        {"codex", "codex", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "P"}, AgentOutput::Plain},
        {"gemini", "gemini", {"--approval-mode", "plan", "-p", "P"}, AgentOutput::Plain},
        {"pi", "pi", {"--tools", "read,grep,find,ls", "-p", "P"}, AgentOutput::Events},
    };
    for (const auto& c : cases) {
        auto run = ai_memory_command(c.provider, "P");
        // ASSERT rather than EXPECT, because run is dereferenced next and an empty one has to end
        // the test here.
        ASSERT_TRUE(run) << c.provider;
        EXPECT_EQ(run->command.program, c.program) << c.provider;
        EXPECT_EQ(run->command.args, c.args) << c.provider;
        EXPECT_EQ(run->output, c.output) << c.provider;
    }
    auto kimi = ai_memory_command("kimi-code", "P");
    ASSERT_TRUE(kimi);
    EXPECT_EQ(kimi->command.args, (std::vector<std::string>{"--plan", "-p", "P"}));
    // Tools with no read-only mode are not offered.
    for (std::string provider : {"grok", "codebuddy"}) EXPECT_FALSE(ai_memory_command(provider, "P")) << provider;
}

// One accumulator is fed line by line, and its text is checked between feeds. The two text parts
// give "ab", the tool_use part between them adds nothing, and the delta line brings it to "abc".
// The return value is false only for the blank line; a line that is not JSON still returns true
// although it adds no text.
TEST(AiMemoryOutput, EventsAddUpAndAResultReplacesThem) {
    SummaryAccumulator events(AgentOutput::Events);
    EXPECT_FALSE(events.feed("   "));
    EXPECT_TRUE(events.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]}})"));
    EXPECT_TRUE(events.feed("not json"));
    EXPECT_TRUE(events.feed(R"({"type":"content_block_delta","delta":{"text":"c"}})"));
    // A result member counts only on a line whose type is result, so this one must leave "abc" as
    // it is.
    EXPECT_TRUE(events.feed(R"({"type":"system","result":"ignored"})"));
    EXPECT_EQ(events.text(), "abc");
    EXPECT_TRUE(events.feed(R"({"type":"result","result":"final"})"));
    EXPECT_EQ(events.text(), "final");
    // A result that is not a string is passed over and the earlier "final" stays.
    EXPECT_TRUE(events.feed(R"({"type":"result","result":5})"));
    EXPECT_EQ(events.text(), "final");

    // Plain output is never parsed: the JSON line is kept as text. Lines are joined by one
    // newline, and the empty line in between leaves no gap.
    SummaryAccumulator plain(AgentOutput::Plain);
    plain.feed("progress line");
    plain.feed("");
    plain.feed("{\"type\":\"result\",\"result\":\"x\"}");
    EXPECT_EQ(plain.text(), "progress line\n{\"type\":\"result\",\"result\":\"x\"}");
}

// A fake `claude` that records how it was started and answers as FAKE_MODE says.
constexpr const char* kFakeClaude = R"(#!/bin/sh
out="$FAKE_RECORD"
echo "$#" > "$out.count"
pwd > "$out.cwd"
echo "$CLAUDE_CONFIG_DIR" > "$out.cfg"
for a; do last="$a"; done
printf '%s' "$last" > "$out.prompt"
copy=$(printf '%s\n' "$last" | sed -n '1s/.*会话记录文件 \(.*\) ，.*/\1/p')
cat "$copy" > "$out.copy"
stat -c %a "$copy" > "$out.mode"
case "$FAKE_MODE" in
  ok)
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"draft"}]}}'
    echo 'noise'
    echo '{"type":"result","result":"  final summary  "}' ;;
  fail) echo '{"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}}'; echo ' boom ' >&2; exit 1 ;;
  failout) echo '{"type":"assistant","message":{"content":[{"type":"text","text":"only out"}]}}'; exit 1 ;;
  failsilent) exit 3 ;;
  empty) echo '{"type":"result","result":"   "}' ;;
esac
)";

// Members are destroyed in reverse order, so the environment guards, declared after the folders,
// put PATH and the other variables back before the folders they point into are removed.
struct AiMemoryRun : ::testing::Test {
    TempDir bin, claude, project, records;
    std::unique_ptr<ScopedEnv> path, mode, record;
    std::vector<std::string> chunks;
    AiMemoryContext ctx;

    AiMemoryRun() {
        write_file(bin / "claude", kFakeClaude);
        // A PATH search starts only files with the execute bit, which a freshly written file
        // lacks.
        fs::permissions(bin / "claude", fs::perms::owner_all);
        // The folder name -p does not belong to the temporary project path, so the runs below
        // succeed only if the transcript is found by its session id.
        write_file(claude / "projects/-p/sess-1.jsonl", "{\"type\":\"user\"}\n");
        // The fake's folder comes first so that it wins over an installed claude. The rest of PATH
        // has to stay, since the script itself calls sed, cat and stat. The fallback covers an
        // unset PATH, where getenv returns null.
        std::string search = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        path = std::make_unique<ScopedEnv>("PATH", search.c_str());
        record = std::make_unique<ScopedEnv>("FAKE_RECORD", (records / "run").c_str());
        ctx.claude_config_dir = claude.path();
        ctx.proxy_env = [](const std::string& tool) { return core::EnvMap{{"FAKE_PROXY_TOOL", tool}}; };
        // The callback holds a pointer to the fixture, and chunks is not cleared between runs, so
        // a test that compares it should make a single run.
        ctx.on_chunk = [this](const std::string& text) { chunks.push_back(text); };
    }
    // Each run overwrites the files the fake records, so they must be read before the next run.
    // The empty last field names no provider, which leads to claude.
    Result<std::string> run(const char* fake_mode) {
        mode.reset();  // restore before setting again, or the old guard would undo the new value
        mode = std::make_unique<ScopedEnv>("FAKE_MODE", fake_mode);
        return generate_ai_memory(ctx, {"sess-1", project.path().string(), std::nullopt});
    }
    std::string recorded(const std::string& what) { return read_file(records / ("run." + what)); }
};

TEST_F(AiMemoryRun, ResultReplacesTheDraftAndTheCopyIsGone) {
    auto text = run("ok");
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "final summary");
    // The callback gets the whole text so far, not the new part. The line "noise" is not blank and
    // therefore reports "draft" a second time, then the result replaces it. The blanks around the
    // result are still there in the chunk and are trimmed only in the returned text.
    EXPECT_EQ(chunks, (std::vector<std::string>{"draft", "draft", "  final summary  "}));

    // Nine arguments: the prompt arrived whole, not split or interpreted by any shell.
    EXPECT_EQ(recorded("count"), "9\n");
    EXPECT_EQ(recorded("cwd"), project.path().string() + "\n");
    EXPECT_EQ(recorded("cfg"), claude.path().string() + "\n");
    // The fake read the copy while it was running, so this shows that the file was complete at
    // that time; the check further down shows that it is gone afterwards.
    EXPECT_EQ(recorded("copy"), "{\"type\":\"user\"}\n");
    EXPECT_EQ(recorded("mode"), "600\n");
    const auto prompt = recorded("prompt");
    EXPECT_TRUE(prompt.starts_with("请用 Read 工具阅读会话记录文件 /")) << prompt;
    EXPECT_TRUE(prompt.ends_with("控制在 500 字以内。"));
    // The path runs from the first slash to the blank and full-width comma after it. The script's
    // sed expression relies on the same wording, so a change to the prompt's first line has to be
    // made in both places.
    auto copy = prompt.substr(prompt.find('/'), prompt.find(" ，") - prompt.find('/'));
    EXPECT_TRUE(fs::path(copy).filename().string().starts_with("sess-1-"));
    EXPECT_FALSE(fs::exists(copy));
    // The folder of the copy outlives it, so its mode can still be read. The mask 0077 keeps the
    // group and other bits: 0700 gives 0, while 0755 would give 0055 and fail.
    struct stat st{};
    ASSERT_EQ(::stat(fs::path(copy).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The rows follow the order in which a message is chosen. With "fail" the trimmed error stream
// wins over the partial answer; with "failout" that stream is empty and the collected text is
// used; with "failsilent" both are empty and a fixed text remains. "empty" exits with 0, but its
// result is only blanks, which counts as a failure too.
TEST_F(AiMemoryRun, FailuresSayWhatTheToolSaid) {
    struct Case {
        const char* mode;
        std::string error;
    } cases[] = {
        {"fail", "boom"},
        {"failout", "only out"},
        {"failsilent", "Claude CLI 执行失败（未知原因）"},
        {"empty", "AI 未生成任何内容"},
    };
    for (const auto& c : cases) {
        auto text = run(c.mode);
        ASSERT_FALSE(text) << c.mode;
        EXPECT_EQ(text.error().display(), c.error) << c.mode;
        // The fake has just rewritten the prompt record, so this path belongs to the current mode
        // and the copy is shown to be removed after each kind of failure.
        auto prompt = recorded("prompt");
        auto copy = prompt.substr(prompt.find('/'), prompt.find(" ，") - prompt.find('/'));
        EXPECT_FALSE(fs::exists(copy)) << c.mode;
    }
}

TEST_F(AiMemoryRun, RefusesMissingTranscriptsAndUnsafeIds) {
    auto missing = generate_ai_memory(ctx, {"other", project.path().string(), std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "未找到会话记录文件: provider=claude-code, session_id=other");
    // Taken relative to the projects folder, this id leads back to the real transcript, so a mere
    // check that the file exists would not refuse it.
    EXPECT_FALSE(generate_ai_memory(ctx, {"../projects/-p/sess-1", project.path().string(), std::nullopt}));
    EXPECT_FALSE(fs::exists(records / "run.count"));  // nothing was started

    // Other tools' sessions are looked up in Claude's tree too; this tool is not installed.
    auto absent_tool = generate_ai_memory(ctx, {"sess-1", project.path().string(), std::string("pi")});
    ASSERT_FALSE(absent_tool);
    // Only the beginning is compared, so the cause that follows may vary.
    EXPECT_TRUE(absent_tool.error().display().starts_with("启动 Claude CLI 失败: ")) << absent_tool.error().display();
    // A tool without a read-only mode never sees the transcript.
    EXPECT_EQ(generate_ai_memory(ctx, {"sess-1", project.path().string(), std::string("codebuddy")}).error().display(),
              "codebuddy 没有只读模式，不能用它生成 AI 记忆");
    EXPECT_FALSE(fs::exists(records / "run.count"));
}

}  // namespace
}  // namespace tarnlex::sessions
