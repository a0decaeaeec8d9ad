// Redaction of a suggestion context with every secret and personal-data rule: over 1 MiB of
// mixed CJK and ASCII conversation (target <= 50 ms) and over the 8,000-character context the
// suggestions actually send (target <= 1 ms). The patterns are compiled once, before timing.
#include <benchmark/benchmark.h>

#include <string>

#include "voice/suggestion.h"

namespace {

std::string conversation(std::size_t bytes) {
    // A turn with something for most rules among ordinary text.
    const std::string turn =
        "用户：帮我看看这个报错，连接 postgres://app:pa55w0rd@db.internal/prod 失败了。\n"
        "助手：先检查 token=abc123def 是否过期，再用 Authorization: Bearer eyJ0eXAi.eyJzdWIi.sig 重试；"
        "联系 ops@example.com 或 13812345678，服务器 10.0.0.12:5432。\n"
        "用户：好的，我把 sk-abcdefghijklmnopqrst 换掉了，接下来跑测试并提交代码 commit & push。\n";
    std::string out;
    while (out.size() < bytes) out += turn;
    return out;
}

void BM_RedactOneMiB(benchmark::State& state) {
    const std::string text = conversation(1 << 20);
    (void)tarnlex::voice::redact("warm-up");
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::voice::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactOneMiB)->Unit(benchmark::kMillisecond);

void BM_RedactSuggestionContext(benchmark::State& state) {
    const std::string text = tarnlex::voice::cut_context(conversation(64 << 10));
    (void)tarnlex::voice::redact("warm-up");
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::voice::redact(text));
}
BENCHMARK(BM_RedactSuggestionContext)->Unit(benchmark::kMicrosecond);

}  // namespace
