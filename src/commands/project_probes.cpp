// The project probes the page asks before offering framework help or a Maven build.
#include "commands/groups.h"
#include "core/path_env.h"
#include "files/framework.h"
#include "ipc/registrar.h"
#include "project_task/maven.h"

namespace tarnlex::commands {

using namespace ipc::params;
using nlohmann::ordered_json;

void register_framework_detection_commands(ipc::Registrar& reg) {
    reg.sync("detect_framework", args(str("path")), [](const std::string& path) {
        auto info = files::detect_framework(path);
        return info ? files::to_json(*info) : ordered_json(nullptr);
    });
}

void register_maven_detection_commands(ipc::Registrar& reg) {
    reg.sync("detect_maven_project", args(str("projectPath")), [](const std::string& path) {
           return project_task::detect_maven_project(path, core::fix_path_env());
       }).command_errors();
}

}  // namespace tarnlex::commands
