#pragma once
// OpenCode ("opencode", npm "opencode-ai").
#include "providers/tool_provider.h"

namespace tarnlex::providers::opencode {

class OpenCodeProvider final : public ToolProvider {
public:
    OpenCodeProvider();
};

// A numbered instance keeps OpenCode's data in a folder of its own, which OpenCode finds through
// XDG_DATA_HOME. Only OpenCode's own spawns get it: any other XDG program started from a terminal
// (a second Tarnlex included) must keep the user's data folder.
void set_instance_data_home(std::filesystem::path dir);
// That folder, when this instance has one.
std::optional<std::filesystem::path> instance_data_home();
// OpenCode's data folder, <data home>/opencode: the instance's own data home, else XDG_DATA_HOME
// when it is an absolute UTF-8 path (an empty or relative value counts as unset, since OpenCode
// would resolve it against whatever folder it starts in), else <home>/.local/share; Custom
// "无法获取用户主目录".
Result<std::filesystem::path> data_dir();

}  // namespace tarnlex::providers::opencode
