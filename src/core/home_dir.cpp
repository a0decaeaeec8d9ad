/*
 * Looks up the home folder, treating an empty HOME or pw_dir as unset; the fallback goes by the
 * real user id.
 */
#include "core/home_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tarnlex::core {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

}  // namespace tarnlex::core
