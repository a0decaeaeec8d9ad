#pragma once
// The agent tools' configuration folders of this instance. The default instance uses the
// ordinary folders; a numbered instance gets seeded copies, and every child it starts is
// pointed at them through core's child environment (the process environment stays untouched).
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "startup/instance.h"

namespace tarnlex::startup {

struct ToolConfigDirs {
    std::filesystem::path claude;
    std::filesystem::path codex;
    std::filesystem::path gemini;
    std::filesystem::path opencode;  // OpenCode's data folder
    std::filesystem::path grok;
    std::filesystem::path kimi;
    std::filesystem::path codebuddy;
    std::filesystem::path pi;
};

// The folders for home H and the instance, without touching the disk.
ToolConfigDirs tool_config_dirs(const std::filesystem::path& home, const InstanceIdentity& id);

// Stage 4 for home H: computes the folders; for a numbered instance creates and seeds them and
// sets the eight variables for children. Fails (fatally) when a folder cannot be made.
Fallible<ToolConfigDirs> prepare_tool_config_dirs(const std::filesystem::path& home, const InstanceIdentity& id);

// Copies settings.json and config.toml from source into instance when present there and
// missing here; returns the copied names in that order. A copied settings.json loses statusLine.
std::vector<std::string> copy_config_into_instance(const std::filesystem::path& source,
                                                   const std::filesystem::path& instance);

// Sets an environment variable for every child started from now on.
void set_env_var(const std::string& name, const std::string& value);

}  // namespace tarnlex::startup
