/*
 * Turns a tool's constant identity table and the caller's spawn options into what a provider hands
 * out: model rows, an environment, a command line or an install hint. Nothing is kept between
 * calls.
 */
#include "providers/fixed_provider.h"

#include <cstdlib>
#include <fmt/format.h>

#include "providers/detection.h"

namespace tarnlex::providers {

std::vector<ModelInfo> FixedIdentityProvider::list_models() const {
    std::vector<ModelInfo> out;
    out.reserve(identity_.models.size());
    for (std::size_t i = 0; i < identity_.models.size(); ++i) {
        const auto& row = identity_.models[i];
        // The default is marked by row index, not by id, so reordering a table means moving
        // default_model_row with it.
        out.push_back({std::string(row.id), std::string(row.name), i == identity_.default_model_row});
    }
    return out;
}

std::map<std::string, std::string> env_with_term(const SpawnOptions& opts) {
    auto env = opts.env_overrides;
    // Replaces a TERM the caller set; the caller's own map stays unchanged because env is a copy.
    env["TERM"] = "xterm-256color";
    return env;
}

SpawnConfig claude_style_spawn_config(std::string executable, const SpawnOptions& opts) {
    SpawnConfig cfg{launch_command(executable), {}, opts.env_overrides, opts.project_path};
    if (opts.mode == SpawnMode::Resume) {
        cfg.args.push_back("--resume");
        if (opts.resume_session_id) cfg.args.push_back(*opts.resume_session_id);
    } else if (opts.mode == SpawnMode::WithPrompt && opts.initial_prompt) {
        // A missing initial_prompt simply starts a new session.
        cfg.args.push_back(*opts.initial_prompt);
    }
    if (opts.model) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    return cfg;
}

std::string npm_install_hint(std::string_view package) {
    return fmt::format("npm install -g --registry {} {}", kNpmMirror, package);
}

}  // namespace tarnlex::providers
