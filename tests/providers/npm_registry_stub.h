#pragma once
// A loopback npm registry: packuments and tarballs of tiny packages whose one bin prints
// "<bin>-cli <version>" for --version, built by the test.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::testing {

// What a published package declares and does, beyond its name and versions.
struct PackageShape {
    std::string engines_node;  // its `engines.node`; empty: none
    std::string cli_body;      // the bin's Node.js body; empty: print "<bin>-cli <version>"
};

class NpmRegistryStub {
public:
    NpmRegistryStub();
    // Publishes versions of a package with one bin; the last one is the "latest" dist-tag.
    void publish(const std::string& package, const std::string& bin, const std::vector<std::string>& versions,
                 const PackageShape& shape = {});
    std::string url() const { return server_->base_url(); }
    std::vector<StubRequest> requests() const { return server_->requests(); }

private:
    StubResponse answer(const StubRequest& request);
    std::string tarball(const std::string& package, const std::string& bin, const std::string& version, const PackageShape& shape);

    TempDir work_;
    std::map<std::string, std::string> packuments_;  // package name to JSON
    std::map<std::string, std::string> tarballs_;    // path to bytes
    std::unique_ptr<HttpStub> server_;
};

}  // namespace tarnlex::testing
