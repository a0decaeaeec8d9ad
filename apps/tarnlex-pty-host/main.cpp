// tarnlex-pty-host: owns terminals so that they survive a restart of the application.
//   tarnlex-pty-host --endpoint <name or absolute socket path> [--ring-bytes <n>]
//   tarnlex-pty-host --endpoint-id <id>   (serves tarnlex-pty-host-<id>)
// Without an endpoint argument the endpoint comes from TARNLEX_PTY_HOST_ENDPOINT, else from
// TARNLEX_PTY_HOST_ENDPOINT_ID, the variables the application reads too.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/command_line_help.h"
#include "core/crash_hook.h"
#include "core/descriptors.h"
#include "core/memory_release.h"
#include "pty/backend_choice.h"
#include "pty/endpoint.h"
#include "pty/host/host_server.h"

namespace {

constexpr tarnlex::core::CommandLineHelp kHelp{
    "tarnlex-pty-host",
    "tarnlex-pty-host [--endpoint NAME|PATH | --endpoint-id ID] [--ring-bytes N]",
    "The PTY host of Tarnlex: it owns the terminals' processes and screens, so that they survive a\n"
    "restart of the application, and serves them to the application over a socket only its user\n"
    "can open. The watchdog starts it; without an endpoint argument it takes the endpoint from\n"
    "TARNLEX_PTY_HOST_ENDPOINT or TARNLEX_PTY_HOST_ENDPOINT_ID.",
    "  --endpoint NAME|PATH  the socket to serve (a name in the runtime folder, or an absolute path)\n"
    "  --endpoint-id ID      serve the socket tarnlex-pty-host-ID\n"
    "  --ring-bytes N        the output each terminal keeps for the application to read\n",
};

}  // namespace

// The order of sources matters: arguments come first, then the environment, and the environment is
// read just when the loop has left the endpoint empty. Status 2 means that the arguments or
// variables gave nothing usable, status 1 that the endpoint could not be turned into a socket
// path.
int main(int argc, char** argv) {
    // Help and version have to be answered before the loop below, which rejects every option it
    // does not know with status 2.
    if (auto code = tarnlex::core::answer_help_or_version(argc, argv, kHelp)) return *code;
    tarnlex::core::limit_malloc_arenas();
    // Many phones, agents and terminals at once meet the system's limit, not a default of 1024.
    tarnlex::core::raise_open_file_limit();
    tarnlex::core::install_crash_hook();
    std::string endpoint;
    tarnlex::pty::host::HostOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // An option that stands last has no value and falls through to the usage message: with
        // `--ring-bytes` alone, argc is 2 and i is 1, so this is false.
        bool has_value = i + 1 < argc;
        if (a == "--endpoint" && has_value) {
            endpoint = argv[++i];
        } else if (a == "--endpoint-id" && has_value) {
            // An id with nothing left after sanitizing keeps the endpoint as it was, so an earlier
            // argument or the environment can still supply it. If several endpoint options are
            // given, the last usable one wins.
            auto id = tarnlex::pty::sanitize_endpoint_id(argv[++i]);
            if (!id.empty()) endpoint = tarnlex::pty::rpc::endpoint_for_id(id);
        } else if (a == "--ring-bytes" && has_value) {
            // Text that does not start with a number gives 0, which the check after the
            // environment lookup turns into status 2.
            options.ring_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: tarnlex-pty-host [--endpoint <name|path> | --endpoint-id <id>] [--ring-bytes <n>]\n");
            return 2;
        }
    }
    if (endpoint.empty()) {
        const char* e = std::getenv("TARNLEX_PTY_HOST_ENDPOINT");
        const char* id = std::getenv("TARNLEX_PTY_HOST_ENDPOINT_ID");
        // A variable that is set but empty counts as unset, so the id variable still gets its
        // turn.
        if (e && *e) {
            endpoint = e;
        } else if (id && !tarnlex::pty::sanitize_endpoint_id(id).empty()) {
            endpoint = tarnlex::pty::rpc::endpoint_for_id(tarnlex::pty::sanitize_endpoint_id(id));
        }
    }
    if (endpoint.empty() || options.ring_bytes == 0) {
        std::fprintf(stderr, "tarnlex-pty-host: an endpoint and a non-zero ring size are needed\n");
        return 2;
    }
    auto path = tarnlex::pty::rpc::endpoint_path(endpoint);
    if (!path) {
        std::fprintf(stderr, "tarnlex-pty-host: %s\n", path.error().c_str());
        return 1;
    }
    options.socket_path = *path;
    tarnlex::pty::host::run_host(options);
}
