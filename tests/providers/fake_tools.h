#pragma once
// Fake tool executables in a temporary bin folder put first on PATH for the test's scope.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnlex::testing {

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

class FakeBin {
public:
    FakeBin();
    // A tool named name whose body is the given shell text.
    std::filesystem::path tool(const std::string& name, const std::string& body);
    const std::filesystem::path& dir() const { return bin_; }
    const TempDir& root() const { return root_; }

private:
    TempDir root_;
    std::filesystem::path bin_;
    ScopedEnv path_;
};

}  // namespace tarnlex::testing
