// The Anthropic-chat and Codex proxies against a loopback Chat Completions stub:
//   AddedLatency   - 2,000 sequential non-streamed requests on keep-alive connections, straight to
//                    the stub and through the proxy; p50/p99 of each and the difference (µs)
//   StreamDirect   - the same stream read straight from the stub: the floor
//   StreamProxy    - one streamed answer of 200,000 text deltas (about 60 MB upstream) through the
//                    proxy: events/s, MB/s of upstream bytes, the proxy's CPU time per event and
//                    the growth of its peak resident memory
//   StreamNode     - the same through a minimal Node http proxy doing the same text-delta
//                    translation (chat_proxy_reference.mjs), for comparison
//   AddedLatencyCodex, StreamCodexProxy, StreamCodexNode - the same three for the Codex proxy
//                    (Responses in, numbered Responses events out; codex_proxy_reference.mjs)
//   StreamCodexAgainstNode - the two alternately on the same two cores, five pairs: the medians,
//                    how many times faster ours is and its memory growth, beside their targets
//                    (8x, 8 MiB)
//   AddedLatencyClaude, StreamClaudeProxy, StreamClaudeNode - the same three for the Claude proxy
//                    (Messages in, a Responses stream from the stub's Codex back end, Messages
//                    events out; claude_proxy_reference.mjs), on a login file of its own
// Each proxy runs in a process of its own (ours forked at the start), beside the stub and the
// client of this process.
// TARNLEX_BENCH_CHAT_DELTAS changes the number of deltas.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <csignal>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "http/client.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/claude/login.h"
#include "proxies/claude/proxy.h"
#include "proxies/codex/proxy.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include "proc_status.h"

namespace {

using namespace tarnlex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kKey = "sk-bench-key";

std::size_t delta_count() {
    const char* n = std::getenv("TARNLEX_BENCH_CHAT_DELTAS");
    return n ? static_cast<std::size_t>(std::atol(n)) : 200'000;
}

// The streamed upstream body: one text delta per event, shaped like a real server's chunks.
const std::string& stream_body() {
    static const std::string body = [] {
        std::string out;
        const std::string head =
            R"(data: {"id":"chatcmpl-bench0123456789","object":"chat.completion.chunk","created":1700000000,"model":"bench-model",)"
            R"("system_fingerprint":"fp_0123456789","choices":[{"index":0,"delta":{"content":")";
        const std::string tail = R"("},"logprobs":null,"finish_reason":null}]})"
                                 "\n\n";
        const std::size_t n = delta_count();
        out.reserve(n * 300);
        for (std::size_t i = 0; i < n; ++i) {
            // About 100 characters of text per delta, with a quote and a non-ASCII word to escape.
            out += head + "token " + std::to_string(i) +
                   R"( the quick brown fox jumps over the lazy dog, \"quoted\" 狐狸 and more words to fill the line)" + tail;
        }
        out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"completion_tokens\":" +
               std::to_string(n) + "}}\n\ndata: [DONE]\n\n";
        return out;
    }();
    return body;
}

// The Codex back end's streamed answer: the same deltas as Responses events (with the fields a
// real one carries), between the opening and closing events.
const std::string& responses_stream_body() {
    static const std::string body = [] {
        std::string out = "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\",\"model\":\"gpt-bench\"}}\n\n"
                          "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,\"output_index\":0,\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n";
        const std::size_t n = delta_count();
        out.reserve(n * 300);
        for (std::size_t i = 0; i < n; ++i) {
            out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":" + std::to_string(i + 2) +
                   R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"token )" + std::to_string(i) +
                   R"( the quick brown fox jumps over the lazy dog, \"quoted\" 狐狸 and more words to fill the line"})" "\n\n";
        }
        out += "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0}\n\n"
               "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":5,\"output_tokens\":" +
               std::to_string(n) + "}}}\n\n";
        return out;
    }();
    return body;
}

// A short answer of the back end, for the latency rows.
const std::string kShortResponses =
    "data: {\"type\":\"response.created\",\"response\":{}}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"message\"}}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"Hello there, how can I help?\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0}\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"message\",\"content\":[{\"text\":\"Hello there, how can I help?\"}]}],"
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":8}}}\n\n";

const std::string kWholeAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Hello there, how can I help?"}}],"usage":{"prompt_tokens":12,"completion_tokens":8}})";

// The loopback Chat Completions stub: one thread per connection, keep-alive, answers written
// straight from memory built once, so neither its time nor its memory counts against a proxy.
// Every thread of it ends before its members do: a connection that closes while the stub is
// destroyed (the proxies are killed at exit) must not destroy its socket after the io_context.
class ChatStub {
public:
    explicit ChatStub(std::uint16_t port) {
        whole_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kWholeAnswer.size()) +
                 "\r\n\r\n" + kWholeAnswer;
        streamed_head_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                         std::to_string(stream_body().size()) + "\r\n\r\n";
        responses_head_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                          std::to_string(responses_stream_body().size()) + "\r\n\r\n";
        short_responses_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                           std::to_string(kShortResponses.size()) + "\r\n\r\n" + kShortResponses;
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), port});
        acceptor_.listen();
        accepting_ = std::thread([this] {
            for (;;) {
                auto socket = std::make_shared<tcp::socket>(io_);
                boost::system::error_code ec;
                acceptor_.accept(*socket, ec);
                std::lock_guard lock(mu_);
                if (ec || stopping_) return;
                socket->set_option(tcp::no_delay(true), ec);
                sockets_.push_back(socket);
                serving_.emplace_back([this, socket] { serve(*socket); });
            }
        });
    }
    ~ChatStub() {
        {
            // Shutting a listener down wakes its accept, and a connection's its read.
            std::lock_guard lock(mu_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (const auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        accepting_.join();
        for (auto& thread : serving_) thread.join();
    }
    ChatStub(const ChatStub&) = delete;
    ChatStub& operator=(const ChatStub&) = delete;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void serve(tcp::socket& socket) {
        std::string buffer;
        char piece[16384];
        boost::system::error_code ec;
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const std::size_t n = socket.read_some(asio::buffer(piece), ec);
                if (ec) return;
                buffer.append(piece, n);
            }
            std::string head = buffer.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = head.find("content-length:");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
            while (buffer.size() < head_end + 4 + length) {
                const std::size_t n = socket.read_some(asio::buffer(piece), ec);
                if (ec) return;
                buffer.append(piece, n);
            }
            const std::string_view body = std::string_view(buffer).substr(head_end + 4, length);
            const bool streamed = body.find("\"stream\":true") != std::string_view::npos;
            // The Codex back end always streams: the long answer to "Write a lot", else a short one.
            const bool codex = head.find("/backend-api/codex/responses") != std::string::npos;
            const bool long_answer = body.find("Write a lot") != std::string_view::npos;
            buffer.erase(0, head_end + 4 + length);
            if (codex && long_answer) {
                const std::array<asio::const_buffer, 2> parts = {asio::buffer(responses_head_), asio::buffer(responses_stream_body())};
                asio::write(socket, parts, ec);
            } else if (codex) {
                asio::write(socket, asio::buffer(short_responses_), ec);
            } else if (streamed) {
                const std::array<asio::const_buffer, 2> parts = {asio::buffer(streamed_head_), asio::buffer(stream_body())};
                asio::write(socket, parts, ec);
            } else {
                asio::write(socket, asio::buffer(whole_), ec);
            }
            if (ec) return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::string whole_, streamed_head_, responses_head_, short_responses_;
    std::mutex mu_;  // the connections and the stop
    bool stopping_ = false;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> serving_;
    std::thread accepting_;
};

// Process CPU time (user + system, all threads) in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using tarnlex::bench::status_kib;

// Both proxies run as processes of their own beside the stub and the client, so each is measured
// alone: its CPU time, its memory, and no thread of the harness competing inside it.
struct Bench {
    std::uint16_t stub_port = testing::free_loopback_port();
    std::uint16_t port = testing::free_loopback_port();
    std::uint16_t codex_port = testing::free_loopback_port();
    std::uint16_t claude_port = testing::free_loopback_port();
    pid_t proxy_pid = -1;
    pid_t codex_pid = -1;
    pid_t claude_pid = -1;
    testing::TempDir codex_home;
    std::unique_ptr<ChatStub> stub;
    Bench() {
        const std::string stub_url = "http://127.0.0.1:" + std::to_string(stub_port);
        // Forked before any thread exists; the child serves until the bench ends it.
        proxy_pid = ::fork();
        if (proxy_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
            auto* proxy = new proxies::anthropic_chat::AnthropicChatProxy(static_cast<std::uint16_t>(port - 15900));
            if (!proxy->configure_and_start(stub_url, "bench-model", kKey)) ::_exit(1);
            for (;;) ::pause();
        }
        codex_pid = ::fork();
        if (codex_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto* proxy = new proxies::codex::CodexChatProxy(static_cast<std::uint16_t>(codex_port - 15700));
            if (!proxy->configure_and_start(stub_url + "/v1")) ::_exit(1);
            for (;;) ::pause();
        }
        // A login whose access token is no JWT: it never expires, so no refresh is measured.
        testing::write_file(codex_home / "auth.json", R"({"tokens":{"access_token":"bench-access","refresh_token":"r"}})");
        claude_pid = ::fork();
        if (claude_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            proxies::claude::CodexLoginFiles files;
            files.auth_path = [path = codex_home / "auth.json"]() -> Fallible<std::filesystem::path> { return path; };
            proxies::claude::install_codex_login(std::move(files));
            auto* proxy = new proxies::claude::ClaudeCodexProxy(static_cast<std::uint16_t>(claude_port - 15800));
            if (!proxy->start({"gpt-bench", std::nullopt, stub_url, stub_url, kKey})) ::_exit(1);
            for (;;) ::pause();
        }
        stub = std::make_unique<ChatStub>(stub_port);
        const auto deadline = Clock::now() + 10s;
        while (!(testing::loopback_port_accepts(port) && testing::loopback_port_accepts(codex_port) && testing::loopback_port_accepts(claude_port)) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    ~Bench() {
        for (pid_t pid : {proxy_pid, codex_pid, claude_pid}) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string stub_url() const { return "http://127.0.0.1:" + std::to_string(stub_port); }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string codex_url() const { return "http://127.0.0.1:" + std::to_string(codex_port); }
    std::string claude_url() const { return "http://127.0.0.1:" + std::to_string(claude_port); }
};

Bench& bench() {
    static Bench b;
    return b;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 2,000 sequential requests on keep-alive connections (after 50 to warm up): microseconds each.
std::vector<double> timed(const std::string& url, const std::string& body, const http::Headers& headers) {
    auto pool = std::make_shared<http::ConnectionPool>();
    std::vector<double> us;
    for (int i = 0; i < 2000 + 50; ++i) {
        http::Request req;
        req.method = "POST";
        req.url = url;
        req.body = body;
        req.headers = headers;
        req.connections = pool;
        const auto t0 = Clock::now();
        auto res = http::send(req);
        const auto t1 = Clock::now();
        if (!res || res->status != 200) std::abort();
        if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // after warm-up
    }
    return us;
}

const std::string kDirectChat = R"({"max_tokens":256,"messages":[{"content":"Hello","role":"user"}],"model":"bench-model","stream":false})";

void AddedLatency(benchmark::State& state) {
    auto& b = bench();
    const std::string messages = R"({"model":"claude-x","stream":false,"max_tokens":256,"messages":[{"role":"user","content":"Hello"}]})";
    for (auto _ : state) {
        const auto direct = timed(b.stub_url() + "/v1/chat/completions", kDirectChat, {{"Content-Type", "application/json"}});
        const double cpu_before = cpu_seconds(b.proxy_pid);
        const auto proxied = timed(b.proxy_url() + "/v1/messages", messages, {{"Content-Type", "application/json"}, {"x-api-key", kKey}});
        // What the proxy itself spends on a request (the rest of its added time is waiting for a
        // processor on a busy machine).
        state.counters["proxy_cpu_us_per_request"] = (cpu_seconds(b.proxy_pid) - cpu_before) * 1e6 / static_cast<double>(proxied.size() + 50);
        state.counters["direct_p50_us"] = percentile(direct, 0.50);
        state.counters["direct_p99_us"] = percentile(direct, 0.99);
        state.counters["proxy_p50_us"] = percentile(proxied, 0.50);
        state.counters["proxy_p99_us"] = percentile(proxied, 0.99);
        // The frame alone: a request the proxy answers itself, with no upstream call.
        const auto local = timed(b.proxy_url() + "/v1/messages/count_tokens", messages, {{"Content-Type", "application/json"}});
        state.counters["frame_only_p50_us"] = percentile(local, 0.50);
        state.counters["added_p50_us"] = percentile(proxied, 0.50) - percentile(direct, 0.50);
        state.counters["added_p99_us"] = percentile(proxied, 0.99) - percentile(direct, 0.99);
    }
}

void AddedLatencyCodex(benchmark::State& state) {
    auto& b = bench();
    const std::string responses = R"({"model":"bench-model","stream":false,"max_output_tokens":256,"input":"Hello"})";
    for (auto _ : state) {
        const auto direct = timed(b.stub_url() + "/v1/chat/completions", kDirectChat, {{"Content-Type", "application/json"}});
        const double cpu_before = cpu_seconds(b.codex_pid);
        const auto proxied = timed(b.codex_url() + "/v1/responses", responses, {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}});
        state.counters["proxy_cpu_us_per_request"] = (cpu_seconds(b.codex_pid) - cpu_before) * 1e6 / static_cast<double>(proxied.size() + 50);
        state.counters["direct_p50_us"] = percentile(direct, 0.50);
        state.counters["proxy_p50_us"] = percentile(proxied, 0.50);
        state.counters["proxy_p99_us"] = percentile(proxied, 0.99);
        state.counters["added_p50_us"] = percentile(proxied, 0.50) - percentile(direct, 0.50);
        state.counters["added_p99_us"] = percentile(proxied, 0.99) - percentile(direct, 0.99);
    }
}

void AddedLatencyClaude(benchmark::State& state) {
    auto& b = bench();
    const std::string messages = R"({"model":"claude-x","stream":false,"max_tokens":256,"messages":[{"role":"user","content":"Hello"}]})";
    const std::string direct_body = R"({"model":"gpt-bench","stream":true,"store":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Hello"}]}]})";
    for (auto _ : state) {
        const auto direct = timed(b.stub_url() + "/backend-api/codex/responses", direct_body, {{"Content-Type", "application/json"}});
        const double cpu_before = cpu_seconds(b.claude_pid);
        const auto proxied = timed(b.claude_url() + "/v1/messages", messages, {{"Content-Type", "application/json"}, {"x-api-key", kKey}});
        state.counters["proxy_cpu_us_per_request"] = (cpu_seconds(b.claude_pid) - cpu_before) * 1e6 / static_cast<double>(proxied.size() + 50);
        state.counters["direct_p50_us"] = percentile(direct, 0.50);
        state.counters["proxy_p50_us"] = percentile(proxied, 0.50);
        state.counters["proxy_p99_us"] = percentile(proxied, 0.99);
        state.counters["added_p50_us"] = percentile(proxied, 0.50) - percentile(direct, 0.50);
        state.counters["added_p99_us"] = percentile(proxied, 0.99) - percentile(direct, 0.99);
    }
}

struct StreamRequest {
    std::string path, body;
};
const StreamRequest kMessagesStream{"/v1/messages", R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"Write a lot"}]})"};
const StreamRequest kResponsesStream{"/v1/responses", R"({"model":"bench-model","stream":true,"input":"Write a lot"})"};
const StreamRequest kChatStream{"/v1/chat/completions", R"({"stream":true})"};

// One streamed answer from `url` (a proxy's endpoint, or the stub's own for the floor): events
// received (lines / 3) and seconds taken.
std::pair<std::size_t, double> stream_through(const std::string& url, const StreamRequest& what = kMessagesStream) {
    http::Request req;
    req.method = "POST";
    req.url = url + what.path;
    req.headers = {{"Content-Type", "application/json"}, {"x-api-key", kKey}};
    req.body = what.body;
    std::size_t newlines = 0;  // an event is three lines: "event:", "data:" and a blank one
    http::StreamHandlers counting{[](long status, const http::Headers&) { return status == 200; },
                                  [&](std::string_view bytes) {
                                      for (const char *at = bytes.data(), *end = at + bytes.size();
                                           (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))));
                                           ++at)
                                          ++newlines;
                                      return true;
                                  }};
    // Large reads, as the proxies read their upstreams: the client reads every row's bytes alike,
    // and should not be what a proxy that sends more of them waits for.
    http::StreamControl control;
    control.head_timeout = 60s;
    control.read_bytes = 512 * 1024;
    const auto t0 = Clock::now();
    if (!http::stream(req, control, counting)) std::abort();
    return {newlines / 3, std::chrono::duration<double>(Clock::now() - t0).count()};
}

void report_stream(benchmark::State& state, std::size_t events, double seconds, double cpu, std::size_t upstream_bytes) {
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    state.counters["upstream_MB_per_s"] = static_cast<double>(upstream_bytes) / 1e6 / seconds;
    state.counters["cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(events);
    state.SetIterationTime(seconds);
}

// The floor: the stub's stream read straight, no proxy between.
void StreamDirect(benchmark::State& state) {
    auto& b = bench();
    (void)stream_through(b.stub_url(), kChatStream);
    for (auto _ : state) {
        const auto [lines_per_3, seconds] = stream_through(b.stub_url(), kChatStream);
        (void)lines_per_3;
        state.counters["upstream_MB_per_s"] = static_cast<double>(stream_body().size()) / 1e6 / seconds;
        state.SetIterationTime(seconds);
    }
}

// One proxy process streaming: events/s, MB/s, its CPU time per event, and (for ours) the growth
// of its peak resident memory over the answer.
void stream_bench(benchmark::State& state, pid_t pid, const std::string& url, bool memory, const StreamRequest& what = kMessagesStream,
                  std::size_t upstream_bytes = stream_body().size()) {
    (void)stream_through(url, what);  // warm: connections, allocator
    for (auto _ : state) {
        long before = 0;
        if (memory) {
            // Writing 5 resets the kernel's high-water mark of resident memory.
            std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
            before = status_kib(pid, "VmRSS:");
        }
        const double cpu_before = cpu_seconds(pid);
        const auto [events, seconds] = stream_through(url, what);
        report_stream(state, events, seconds, cpu_seconds(pid) - cpu_before, upstream_bytes);
        if (memory) state.counters["rss_growth_MiB"] = static_cast<double>(status_kib(pid, "VmHWM:") - before) / 1024.0;
    }
    state.counters["deltas"] = static_cast<double>(delta_count());
}

void StreamProxy(benchmark::State& state) {
    auto& b = bench();
    (void)stream_body();
    stream_bench(state, b.proxy_pid, b.proxy_url(), true);
}

void StreamCodexProxy(benchmark::State& state) {
    auto& b = bench();
    (void)stream_body();
    stream_bench(state, b.codex_pid, b.codex_url(), true, kResponsesStream);
}

void StreamClaudeProxy(benchmark::State& state) {
    auto& b = bench();
    stream_bench(state, b.claude_pid, b.claude_url(), true, kMessagesStream, responses_stream_body().size());
}

// A Node reference proxy (the script in bench/) streaming the same answer.
void node_stream_bench(benchmark::State& state, const char* script, const StreamRequest& what, std::size_t upstream_bytes = stream_body().size()) {
    auto& b = bench();
    (void)stream_body();
    const std::uint16_t port = testing::free_loopback_port();
    core::Command cmd;
    cmd.program = "node";
    cmd.args = {std::string(TARNLEX_BENCH_SOURCE_DIR "/") + script, std::to_string(port), b.stub_url() + "/v1"};
    core::LongLivedOptions options;
    options.inherit_stdio = false;
    auto pid = core::spawn_long_lived(cmd, options);
    if (!pid) {
        state.SkipWithError("node could not start");
        return;
    }
    const auto deadline = Clock::now() + 10s;
    while (!testing::loopback_port_accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    stream_bench(state, *pid, "http://127.0.0.1:" + std::to_string(port), false, what, upstream_bytes);
    core::stop_child(*pid, 2s);
}

// Every thread of a process onto the same two processors (the last two this one may use), so a
// proxy and its reference compete for the same cores whatever else the machine runs.
void pin_to_last_two_cpus(pid_t pid) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu)
        if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &pinned), ++taken;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        (void)::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof pinned, &pinned);
}

// The Codex proxy and its Node reference side by side, each pinned to the same two cores: pairs
// run alternately, the medians of each and how many times faster ours is (target at least 8),
// with our growth of peak resident memory over the answer (target at most 8 MiB).
void StreamCodexAgainstNode(benchmark::State& state) {
    auto& b = bench();
    const std::uint16_t port = testing::free_loopback_port();
    core::Command cmd;
    cmd.program = "node";
    cmd.args = {std::string(TARNLEX_BENCH_SOURCE_DIR "/codex_proxy_reference.mjs"), std::to_string(port), b.stub_url() + "/v1"};
    core::LongLivedOptions options;
    options.inherit_stdio = false;
    auto pid = core::spawn_long_lived(cmd, options);
    if (!pid) {
        state.SkipWithError("node could not start");
        return;
    }
    const auto deadline = Clock::now() + 10s;
    while (!testing::loopback_port_accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::string node_url = "http://127.0.0.1:" + std::to_string(port);
    (void)stream_through(b.codex_url(), kResponsesStream);
    (void)stream_through(node_url, kResponsesStream);
    // After the warm-up, so the threads each started for its first answer are pinned too.
    pin_to_last_two_cpus(b.codex_pid);
    pin_to_last_two_cpus(*pid);
    for (auto _ : state) {
        std::vector<double> ours, node, growth;
        for (int pair = 0; pair < 5; ++pair) {
            std::ofstream("/proc/" + std::to_string(b.codex_pid) + "/clear_refs") << "5";
            const long before = status_kib(b.codex_pid, "VmRSS:");
            ours.push_back(stream_through(b.codex_url(), kResponsesStream).second);
            growth.push_back(static_cast<double>(status_kib(b.codex_pid, "VmHWM:") - before) / 1024.0);
            node.push_back(stream_through(node_url, kResponsesStream).second);
        }
        state.counters["proxy_ms"] = percentile(ours, 0.5) * 1e3;
        state.counters["node_ms"] = percentile(node, 0.5) * 1e3;
        state.counters["times_faster"] = percentile(node, 0.5) / percentile(ours, 0.5);
        state.counters["rss_growth_MiB"] = percentile(growth, 0.5);
        state.SetIterationTime(percentile(ours, 0.5));
    }
    core::stop_child(*pid, 2s);
}

void StreamNode(benchmark::State& state) { node_stream_bench(state, "chat_proxy_reference.mjs", kMessagesStream); }
void StreamCodexNode(benchmark::State& state) { node_stream_bench(state, "codex_proxy_reference.mjs", kResponsesStream); }
void StreamClaudeNode(benchmark::State& state) {
    node_stream_bench(state, "claude_proxy_reference.mjs", kMessagesStream, responses_stream_body().size());
}

BENCHMARK(AddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamDirect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamProxy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamNode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AddedLatencyCodex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamCodexProxy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamCodexNode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamCodexAgainstNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AddedLatencyClaude)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamClaudeProxy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamClaudeNode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
