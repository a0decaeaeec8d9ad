#include "providers/fake_tools.h"

#include <cstdlib>

namespace tarnlex::testing {

void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

namespace {
std::string prepended_path(const std::filesystem::path& bin) {
    const char* old = std::getenv("PATH");
    return bin.string() + ":" + (old ? old : "/usr/bin:/bin");
}
}  // namespace

// The path is built from root_, which is declared first and so exists before bin_ and path_.
FakeBin::FakeBin() : bin_(root_.path() / "bin"), path_("PATH", prepended_path(root_.path() / "bin").c_str()) {
    std::filesystem::create_directories(bin_);
}

std::filesystem::path FakeBin::tool(const std::string& name, const std::string& body) {
    auto path = bin_ / name;
    write_script(path, body);
    return path;
}

}  // namespace tarnlex::testing
