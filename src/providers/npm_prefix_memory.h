#pragma once
// npm's global prefix kept from one start to the next. Asking npm costs a Node start (about a
// seventh of a CPU-second); what it answers from is read here instead: the PATH that finds npm
// and Node, each `npm_config_*` variable and the others npm reads (HOME, PREFIX, DESTDIR), the
// npm and Node executables by their identity (size, inode, modification and change time), and the
// configuration files npm reads for a global answer (its own built-in npmrc, the user's, the
// global one under the prefix, /etc/npmrc) by their text, with every variable they expand as
// ${NAME}. A kept answer is used only when npm and Node are run directly (not through a version
// manager's launcher) and while all of that is as it was when npm gave it; the file
// holds the prefix and the SHA-256 of that stamp, never the stamp's text (an npmrc may hold a token).
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::providers {

// What npm's answer depends on now, given the prefix it answered (its global npmrc lies there);
// none when npm or Node is a version manager's launcher, whose choice cannot be stamped.
std::optional<std::string> npm_prefix_stamp(const std::string& path_env, const std::filesystem::path& prefix);

// The prefix kept in file, when its stamp is still the current one.
std::optional<std::filesystem::path> remembered_npm_prefix(const std::filesystem::path& file, const std::string& path_env);

// Keeps npm's answer with the stamp it was given under; failures are ignored (npm is asked again).
void remember_npm_prefix(const std::filesystem::path& file, const std::string& path_env, const std::filesystem::path& prefix);

}  // namespace tarnlex::providers
