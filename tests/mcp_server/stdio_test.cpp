// The stdio transport in process: how the input is cut into requests, whatever pieces and sizes
// it arrives in, and that the input's mode is given back to whoever shares it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "mcp_server/limits.h"
#include "mcp_server/scripted_bridge.h"
#include "mcp_server/stdio.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;

// The text has no newline of its own, so each case adds the line ending it wants to test, or
// leaves it off.
std::string ping(int id) { return core::dump_json(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}); }

// The answers, one per output line, to the input written into a pipe in the given pieces.
std::vector<json> serve(const std::vector<std::string>& pieces) {
    auto server = std::make_shared<McpServer>("tarnlex", std::make_shared<testing::ScriptedBridge>(), std::make_shared<Catalogue>());
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // A memory file takes answers without filling up as a pipe would, so serve_stdio can't block
    // on output that is read only after it returns.
    const int output = ::memfd_create("answers", MFD_CLOEXEC);
    // The input is written from a second thread because a pipe holds a bounded amount: a long line
    // would block the writer until serve_stdio reads. Closing the write end is what tells
    // serve_stdio that the input is over.
    std::thread peer([&] {
        for (const auto& piece : pieces)
            for (std::size_t at = 0; at < piece.size();) {
                // A write may take only part of a piece, so the offset moves by the count actually
                // written.
                const ssize_t n = ::write(input[1], piece.data() + at, piece.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
        ::close(input[1]);
    });
    // The status flags, O_NONBLOCK among them, are read before serving so that they can be
    // compared once serve_stdio has returned.
    const int mode = ::fcntl(input[0], F_GETFL);
    serve_stdio(server, input[0], output);
    peer.join();
    EXPECT_EQ(::fcntl(input[0], F_GETFL), mode) << "the input's mode was not given back";
    ::close(input[0]);

    std::string text(static_cast<std::size_t>(::lseek(output, 0, SEEK_END)), '\0');
    // pread takes its own offset, so it starts at the first byte although lseek has just moved to
    // the end.
    EXPECT_EQ(::pread(output, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(output);
    std::vector<json> answers;
    // Only text closed by a newline counts as an answer. For "A\nB\n" the pairs of start and end
    // are 0 and 1, then 2 and 3.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        answers.push_back(json::parse(text.substr(start, end - start)));
    return answers;
}

json pong(int id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}; }

TEST(StdioTransport, CutsTheInputIntoRequestsWhateverItsPieces) {
    const json too_large = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request: message too large"}}}};
    // One byte more than the limit is the shortest line to be refused. It is not JSON either, so a
    // line that was parsed instead of refused would show up as -32700 rather than -32600.
    const std::string huge(limits::kMaxLineBytes + 1, 'x');
    // Trailing spaces are legal JSON whitespace, so the padded request still parses. The newline
    // added in the case is not counted towards the limit.
    const std::string at_limit = ping(5) + std::string(limits::kMaxLineBytes - ping(5).size(), ' ');
    const std::string two = ping(1) + "\n" + ping(2) + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<json> answers;
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, {}},
        {"blank lines and a carriage return", {"\n  \n" + ping(1) + "\r\n\n"}, {pong(1)}},
        {"the last line without its newline", {ping(1) + "\n" + ping(2)}, {pong(1), pong(2)}},
        {"a byte at a time", [&] {
             std::vector<std::string> bytes;
             for (char c : two) bytes.emplace_back(1, c);
             return bytes;
         }(), {pong(1), pong(2)}},
        {"a line past the limit, then one that fits", {huge.substr(0, 1000), huge.substr(1000) + "\n" + ping(3) + "\n"}, {too_large, pong(3)}},
        {"a line past the limit at the end of the input", {ping(4) + "\n" + huge}, {pong(4), too_large}},
        {"a line exactly at the limit", {at_limit + "\n"}, {pong(5)}},
        {"not JSON", {"{\n"}, {{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(serve(c.pieces), c.answers) << c.what;
}

}  // namespace
}  // namespace tarnlex::mcp_server
