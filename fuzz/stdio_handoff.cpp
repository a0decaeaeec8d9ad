// The bridge's end of the stdio handoff against an application whose every word after the proof
// is the input: the handshake's answers, the end line and the bytes it counts, cut anywhere. The
// application's side proves itself with the run's key (the first byte says whether it does, so
// the input also reaches the bridge's refusal of a wrong proof), takes the two descriptors and
// closes them. The bridge must come back (never wait past the input), with what it got back
// within the wire's bounds, and its standard descriptors in the modes they had.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/json_utils.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/handoff.h"
#include "mcp_server/limits.h"
#include "mcp_server/rpc_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnlex::mcp_server;

constexpr std::string_view kProofKey = "fuzz-proof-key";

struct Setup {
    fs::path dir;
    fs::path socket_path;
    std::unique_ptr<RpcBridge> bridge;
    Setup() {
        char pattern[] = "/tmp/tarnlex-fuzz-handoff-XXXXXX";
        dir = ::mkdtemp(pattern);
        socket_path = dir / "stdio.sock";
        const fs::path endpoint = dir / "mcp-rpc.json";
        const std::string text = tarnlex::core::dump_json(nlohmann::json{{"url", "http://127.0.0.1:1/mcp-rpc"},
                                                                         {"token", "fuzz-token"},
                                                                         {"proofKey", kProofKey},
                                                                         {handoff::kSocketMember, socket_path.string()}});
        const int fd = ::open(endpoint.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        ::close(fd);
        RpcBridgeConfig config;
        config.endpoint_file = endpoint;
        bridge = std::make_unique<RpcBridge>(config);
    }
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one line from the bridge, taking and closing the descriptors that come with it.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        iovec part{&c, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC) <= 0) return line;
        for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h))
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof received);
                    ::close(received);
                }
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// The application as the input plays it.
void application(int listener, std::string_view input) {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    const bool proves = !input.empty() && (input.front() & 1);
    if (!input.empty()) input.remove_prefix(1);
    const auto challenge = tarnlex::core::parse_json(read_line(peer));
    if (proves && challenge.is_object() && challenge.contains("challenge") && challenge["challenge"].is_string()) {
        write_all(peer, tarnlex::core::dump_json(nlohmann::json{{"proof", endpoint_proof(kProofKey, challenge["challenge"].get<std::string>())}}) + "\n");
        (void)read_line(peer);  // the hello with the two descriptors
    }
    write_all(peer, input);
    ::shutdown(peer, SHUT_WR);
    char sink[4096];
    while (::read(peer, sink, sizeof sink) > 0) {
    }
    ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ::unlink(setup.socket_path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, setup.socket_path.c_str(), setup.socket_path.string().size() + 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) std::abort();
    std::thread app(application, listener, input);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const int in_mode = ::fcntl(in[0], F_GETFL), out_mode = ::fcntl(out[1], F_GETFL);
    auto ended = handoff::hand_over(*setup.bridge, "tarnlex", in[0], out[1]);
    if (ended) {
        if (ended->rest.size() > limits::kHandoffRestBytes || ended->unsent.size() > limits::kHandoffUnsentBytes) std::abort();
        if (ended->done && !ended->rest.empty()) std::abort();
    }
    if (::fcntl(in[0], F_GETFL) != in_mode || ::fcntl(out[1], F_GETFL) != out_mode) std::abort();
    app.join();
    for (int fd : {in[0], in[1], out[0], out[1], listener}) ::close(fd);
    return 0;
}
