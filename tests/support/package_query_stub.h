#pragma once
// Stand-ins for the package managers' queries (dpkg-query -W -f=..., rpm -q --qf ...): each answers
// for the packages it was told of, with a status and a version, and fails as the real one does for
// any other.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnlex::testing {

class PackageQueryStub {
public:
    PackageQueryStub();
    // dpkg-query's answer for the package: "<status> <version>" ("installed", "config-files").
    void set_deb(const std::string& package, const std::string& status, const std::string& version);
    // rpm's answer for the package: its version and release.
    void set_rpm(const std::string& package, const std::string& version);
    void forget(const std::string& package);
    std::string dpkg_query() const { return (dir_ / "dpkg-query").string(); }
    std::string rpm() const { return (dir_ / "rpm").string(); }

private:
    TempDir dir_;
};

}  // namespace tarnlex::testing
