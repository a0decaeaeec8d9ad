// The pipes of a chat child, driven by scripted Python children: items, batches, the exit report
// and the group kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fmt/format.h>

#include "core/files.h"

#include "headless/limits.h"
#include "headless/stream_process.h"
#include "headless/stream_collector.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace {

using tarnlex::core::Command;
using tarnlex::headless::start_stream_process;
using tarnlex::testing::StreamCollector;
namespace limits = tarnlex::headless::limits;

Command python(const std::string& code) {
    Command c = tarnlex::core::hidden_command("python3");
    c.args = {"-c", code};
    return c;
}

struct Run {
    StreamCollector collector;
    tarnlex::headless::ExitReport exit;
    std::vector<nlohmann::json> items;
};

std::unique_ptr<Run> run_script(const std::string& code, std::chrono::milliseconds delay = std::chrono::milliseconds(32)) {
    auto run = std::make_unique<Run>();
    auto handle = start_stream_process(python(code), delay, run->collector.callback());
    EXPECT_TRUE(handle.has_value()) << handle.error();
    if (!handle) return run;
    (*handle)->close_stdin();
    run->exit = run->collector.wait_exit();
    run->items = run->collector.items();
    return run;
}

TEST(StreamPipes, StdoutLinesBecomeItemsByKindAndSize) {
    // Lines of exactly the limit (line feed counted) and one byte more, a JSON number, plain
    // text, a line of only line ends, invalid UTF-8 (plain, and in an object's string, which the
    // repair makes an event) and a last line without a line feed.
    std::string code = fmt::format(R"(
import sys
o = sys.stdout.buffer
o.write(b'"' + b'a' * ({0} - 3) + b'"\n')
o.write(b'"' + b'a' * ({0} - 2) + b'"\n')
o.write(b'42\n')
o.write(b'hello\r\n')
o.write(b'\r\r\n')
o.write(b'bad \xff byte\n')
o.write(b'{{"t":"a\xffb"}}\r\n')
o.write(b'{{"type":"last"}}')
)", limits::kMaxLineBytes);
    auto run = run_script(code);
    ASSERT_EQ(run->items.size(), 7u);
    EXPECT_EQ(run->items[0]["kind"], "event");
    EXPECT_EQ(run->items[0]["event"].get<std::string>().size(), limits::kMaxLineBytes - 3);
    EXPECT_EQ(run->items[1], (nlohmann::json{{"kind", "oversized"}, {"bytes", limits::kMaxLineBytes + 1}}));
    EXPECT_EQ(run->items[2], (nlohmann::json{{"kind", "event"}, {"event", 42}}));
    EXPECT_EQ(run->items[3], (nlohmann::json{{"kind", "raw"}, {"line", "hello"}}));
    EXPECT_EQ(run->items[4], (nlohmann::json{{"kind", "raw"}, {"line", "bad \xEF\xBF\xBD byte"}}));
    EXPECT_EQ(run->items[5], (nlohmann::json{{"kind", "event"}, {"event", {{"t", "a\xEF\xBF\xBD" "b"}}}}));
    EXPECT_EQ(run->items[6], (nlohmann::json{{"kind", "event"}, {"event", {{"type", "last"}}}}));
    EXPECT_EQ(run->exit.code, 0);
}

TEST(StreamPipes, LongRunWithoutLineFeedIsCountedNotKept) {
    // 64 MiB without a line feed, then a normal line: reported by length, and reading goes on.
    auto run = run_script(R"(
import sys
o = sys.stdout.buffer
for _ in range(64):
    o.write(b'x' * (1 << 20))
o.write(b'\n{"after":1}\n')
)");
    ASSERT_EQ(run->items.size(), 2u);
    EXPECT_EQ(run->items[0], (nlohmann::json{{"kind", "oversized"}, {"bytes", (64u << 20) + 1}}));
    EXPECT_EQ(run->items[1]["event"]["after"], 1);
}

TEST(StreamPipes, StderrIsDrainedLenientlyAndTailKeepsFifty) {
    // Invalid UTF-8 first, then 60 lines while stdout keeps going: a reader that stopped would
    // make the child's later writes fail and its exit code non-zero.
    auto run = run_script(R"(
import sys
e = sys.stderr.buffer
e.write(b'bad \xfe\n   \t\n')
e.flush()
for i in range(60):
    e.write(b'  err %d\n' % i)
    e.flush()
    sys.stdout.write('{"n":%d}\n' % i)
    sys.stdout.flush()
e.write(b'x' * 200000 + b'\n')
e.flush()
)");
    EXPECT_EQ(run->exit.code, 0);
    ASSERT_EQ(run->exit.stderr_tail.size(), limits::kStderrTailLines);
    EXPECT_EQ(run->exit.stderr_tail.front(), "  err 11");
    EXPECT_EQ(run->exit.stderr_tail.back().size(), 200000u);
    std::size_t stderr_items = 0;
    for (const auto& i : run->items)
        if (i["kind"] == "stderr") ++stderr_items;
    EXPECT_EQ(stderr_items, 62u);  // the replaced line, 60 lines and the long one; the blank line none
    // The two pipes are read apart, so only the order within stderr is fixed.
    auto first_stderr = std::find_if(run->items.begin(), run->items.end(), [](const nlohmann::json& i) { return i["kind"] == "stderr"; });
    ASSERT_NE(first_stderr, run->items.end());
    EXPECT_EQ(*first_stderr, (nlohmann::json{{"kind", "stderr"}, {"line", "bad \xEF\xBF\xBD"}}));
}

TEST(StreamPipes, BatchesCutAtCountAndWeightAndExitComesLast) {
    struct Case {
        const char* name;
        std::string code;
        std::vector<std::size_t> sizes;
    };
    std::vector<Case> cases = {
        // 300 items written at once: one batch at the count limit, the rest later.
        {"count", "import sys\nsys.stdout.write(''.join('{\"i\":%d}\\n' % i for i in range(300)))\n", {256, 44}},
        // Two lines of 131,072 bytes of text reach the weight limit together; an oversized line adds none.
        {"weight",
         fmt::format("import sys\no=sys.stdout.buffer\no.write(b'\"' + b'w'*131070 + b'\"\\n')\n"
                     "o.write(b'x'*{}+b'\\n')\no.write(b'\"' + b'w'*131070 + b'\"\\n')\no.write(b'1\\n')\n",
                     limits::kMaxLineBytes + 5),
         {3, 1}},
        {"silent", "pass\n", {}},
    };
    for (const auto& c : cases) {
        // A long delay: only the limits and the end of the stream can cut a batch.
        auto run = run_script(c.code, std::chrono::minutes(5));
        auto batches = run->collector.batches();
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            sizes.push_back(batches[i].items.size());
            EXPECT_EQ(batches[i].seq, i + 1) << c.name;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        EXPECT_FALSE(run->collector.batch_after_exit()) << c.name;
        EXPECT_EQ(run->exit.code, 0) << c.name;
    }
}

TEST(StreamPipes, KillTreeEndsTheChildAndWhatItStarted) {
    StreamCollector collector;
    auto handle = start_stream_process(python(R"(
import subprocess, sys
p = subprocess.Popen(['sleep', '600'])
print('{"grandchild": %d}' % p.pid, flush=True)
sys.stdin.read()
)"),
                                       std::chrono::milliseconds(1), collector.callback());
    ASSERT_TRUE(handle.has_value()) << handle.error();
    // The grandchild's pid arrives in the first batch.
    collector.wait_items(1);
    auto items = collector.items();
    ASSERT_FALSE(items.empty());
    int grandchild = items.front()["event"]["grandchild"].get<int>();
    (*handle)->kill_tree();
    auto exit = collector.wait_exit();
    EXPECT_FALSE(exit.code.has_value());  // ended by the signal
    EXPECT_TRUE((*handle)->has_exited());
    // The grandchild was in the child's group: it is gone (or a zombie of init) once the kill
    // has reached it, which on a busy machine can come after the child's end is seen.
    EXPECT_TRUE(tarnlex::testing::eventually([grandchild] { return !tarnlex::testing::process_running(grandchild); }));
    (*handle)->close_stdin();
    EXPECT_EQ((*handle)->write_line("{}\n").error(), "stdin 已关闭（会话已回收或已结束）");
}

}  // namespace
