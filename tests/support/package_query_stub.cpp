/*
 * Writes two small shell scripts that answer package queries from files, one folder per package
 * manager, each file named after its package. The setters write those files and forget() removes
 * them, so the scripts see a change at their next run.
 */
#include "support/package_query_stub.h"

#include <sys/stat.h>

namespace tarnlex::testing {
namespace {

// The package is the last argument of both queries.
void write_query(const std::filesystem::path& path, const std::filesystem::path& answers, const std::string& missing) {
    // The empty loop leaves the last argument in $p, so options before it are ignored. A package
    // without a file gives exit status 1.
    write_file(path, "#!/bin/sh\nfor p; do :; done\nf='" + answers.string() + "'/\"$p\"\n" +
                         "[ -f \"$f\" ] || { echo \"" + missing + "\" >&2; exit 1; }\nexec cat \"$f\"\n");
    ::chmod(path.c_str(), 0755);
}

}  // namespace

PackageQueryStub::PackageQueryStub() {
    write_query(dir_ / "dpkg-query", dir_ / "deb", "dpkg-query: no packages found matching $p");
    write_query(dir_ / "rpm", dir_ / "rpm-db", "package $p is not installed");
}

void PackageQueryStub::set_deb(const std::string& package, const std::string& status, const std::string& version) {
    write_file(dir_ / "deb" / package, status + " " + version);
}

void PackageQueryStub::set_rpm(const std::string& package, const std::string& version) {
    write_file(dir_ / "rpm-db" / package, version);
}

void PackageQueryStub::forget(const std::string& package) {
    std::filesystem::remove(dir_ / "deb" / package);
    std::filesystem::remove(dir_ / "rpm-db" / package);
}

}  // namespace tarnlex::testing
