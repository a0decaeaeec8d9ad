#pragma once
// "read_<tool>_config" and "write_<tool>_config": a tool's own settings file in a workspace as
// whole text, for the raw editor. A write is refused before anything is written unless the check
// accepts the text.
#include <string_view>

#include "core/error.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

struct RawConfigFile {
    Fallible<workspace::FileAddress> (*address)();
    // One of raw_text_check.h's checks, and the file name its errors give.
    Fallible<void> (*check)(std::string_view text, std::string_view file);
    std::string_view file;
};

// tool is the name part of the commands ("grok", "kimi", "antigravity").
void register_raw_config_commands(ipc::Registrar& reg, std::string_view tool, RawConfigFile config);

}  // namespace tarnlex::commands
