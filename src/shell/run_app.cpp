#include "platform/window.h"
#include "shell/shell.h"
#include "startup/setup.h"

namespace tarnlex::lib {

int run_app(int argc, char** argv) {
    startup::SetupContext ctx;
    for (int i = 0; i < argc; ++i) ctx.args.emplace_back(argv[i]);
    return run([&ctx]() -> Fallible<void> {
        if (auto r = setup_app(ctx); !r) return std::unexpected(r.error().display());
        if (ctx.instance && ctx.instance->identity.number != 0)
            platform::set_window_title("main", fmt::format("Tarnlex [实例 {}]", ctx.instance->identity.number));
        return {};
    });
}

}  // namespace tarnlex::lib
