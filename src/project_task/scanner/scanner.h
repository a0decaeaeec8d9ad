#pragma once
// The project scan: walks a project folder and proposes runnable tasks (dev servers, builds,
// tests, device commands, built programs, loose scripts) as TaskCandidate records. Reads only:
// it writes nothing and starts nothing. Every proposed command is POSIX sh in which each name
// taken from the project's files is a single-quoted word, so a cloned project cannot smuggle a
// command into it; a command found in a sub-folder runs there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "project_task/store.h"

namespace tarnlex::project_task::scanner {

using Candidates = std::vector<TaskCandidate>;

// The body of scan_project_tasks: the folder itself, then its sub-folders down to three levels.
// A path that is not an existing folder is InvalidInput "不是有效目录: <path>".
Result<Candidates> scan_project(const std::string& project_path);
// Every detector on one folder, in their fixed order.
void scan_dir(const std::filesystem::path& folder, const std::filesystem::path& root, Candidates& out);
// The sub-folder walk below `folder`, skipping dependency and build folders.
void scan_subdirs(const std::filesystem::path& root, const std::filesystem::path& folder, Candidates& out, int depth);

// One of "mobile", "desktop", "backend", "frontend", "other".
std::string classify_task_kind(std::string_view name, std::string_view command, std::string_view source,
                               std::optional<std::uint16_t> port_hint);

// The folder relative to the root with "/" separators; empty for the root or a folder outside it.
std::string folder_label(const std::filesystem::path& folder, const std::filesystem::path& root);
// The command run inside the labelled sub-folder: "(cd '<label>' && <command>)".
std::string wrap_in_folder(std::string_view label, std::string_view command);
// "pnpm", "yarn" or "bun" by the folder's lock file, else "npm".
std::string detect_package_manager(const std::filesystem::path& folder);
// A configured port value without quotes; "${NAME:8081}" gives its default "8081".
std::string clean_port_value(std::string_view text);
// A program path as a command word: plain names stay, anything else is quoted.
std::string quote_for_call(std::string_view program);
// The CMake program recorded in the folder's build tree, if any.
std::optional<std::string> cmake_build_dir(const std::filesystem::path& folder);
// The existing CMAKE_COMMAND of a CMakeCache.txt, if any.
std::optional<std::string> cmake_from_cache(const std::filesystem::path& cache);

// The port a Spring Boot module is configured with, from its application*.yml / .properties.
std::optional<std::uint16_t> spring_port(const std::filesystem::path& module);
// The @SpringBootApplication class below a source root, as a fully qualified name.
std::optional<std::string> has_spring_main(const std::filesystem::path& dir, const std::filesystem::path& source_root,
                                           int depth);
// The script files a folder proposes, sorted and thinned to the limits.
std::vector<std::string> keep_script(std::vector<std::string> names);
// The port a script names with a --port flag or a PORT= line.
std::optional<std::uint16_t> script_port(const std::filesystem::path& script);

}  // namespace tarnlex::project_task::scanner
