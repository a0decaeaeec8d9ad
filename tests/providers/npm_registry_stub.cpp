/*
 * Serves npm packages from memory over a local HTTP stub. Publishing builds a real tarball for
 * each version with the system's tar, keeps its bytes by URL path, and stores one JSON document
 * per package that points at those paths with matching checksums. Requests are then answered from
 * the two maps alone, so a package has to be published before a client asks for it; anything else
 * gets a 404.
 */
#include "providers/npm_registry_stub.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "providers/fake_tools.h"

namespace tarnlex::testing {
namespace {

// Returns raw bytes, not text: 20 for SHA-1, 64 for SHA-512. The callers encode them as hex or
// base64.
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned; a negative char would index before the digit table. 0xAF
    // gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64(const std::string& bytes) {
    // The encoder also writes a closing NUL, hence the extra byte that the resize drops again. 64
    // bytes need 4 * (66 / 3) = 88 characters, so the buffer has 89.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "@scope/name" arrives as "/@scope%2fname" (either case of the escape).
std::string package_of(std::string target) {
    // Each search starts over from the front and ends because the inserted "/" contains no escape.
    // "/@scope%2fname" becomes "/@scope/name", and the cut below leaves "@scope/name".
    for (const char* escaped : {"%2f", "%2F"})
        for (auto pos = target.find(escaped); pos != std::string::npos; pos = target.find(escaped)) target.replace(pos, 3, "/");
    return target.empty() ? target : target.substr(1);
}

}  // namespace

// The handler captures this, so the object must not move. The server is the last member: both maps
// exist before it starts and outlive it on destruction.
NpmRegistryStub::NpmRegistryStub()
    : server_(std::make_unique<HttpStub>([this](const StubRequest& r) { return answer(r); })) {}

std::string NpmRegistryStub::tarball(const std::string& package, const std::string& bin, const std::string& version,
                                     const PackageShape& shape) {
    // Named by bin and version, not by package, so two packages that share both would use the same
    // folder and tarball path.
    const auto dir = work_.path() / (bin + "-" + version);
    nlohmann::json manifest = {{"name", package}, {"version", version}, {"bin", {{bin, "cli.js"}}}};
    if (!shape.engines_node.empty()) manifest["engines"] = {{"node", shape.engines_node}};
    write_file(dir / "package" / "package.json", core::dump_json(manifest));
    const std::string body = shape.cli_body.empty() ? "console.log('" + bin + "-cli " + version + "');" : shape.cli_body;
    write_file(dir / "package" / "cli.js", "#!/usr/bin/env node\n" + body + "\n");
    core::Command tar;
    tar.program = "tar";
    // The archive holds a single top folder named "package", the layout npm packs with.
    tar.args = {"-czf", (dir / "pkg.tgz").string(), "-C", dir.string(), "package"};
    auto out = core::run_hidden(tar, std::chrono::seconds(30));
    if (!out || !out->success()) throw std::runtime_error("tar failed");
    return read_file(dir / "pkg.tgz");
}

void NpmRegistryStub::publish(const std::string& package, const std::string& bin, const std::vector<std::string>& versions,
                              const PackageShape& shape) {
    // At least one version is required, since back() on an empty list is undefined.
    nlohmann::json doc = {{"name", package}, {"dist-tags", {{"latest", versions.back()}}}, {"versions", nlohmann::json::object()}};
    for (const auto& version : versions) {
        const std::string bytes = tarball(package, bin, version, shape);
        const std::string path = "/tarballs/" + bin + "-" + version + ".tgz";
        tarballs_[path] = bytes;
        // The checksums are taken from the very bytes stored above, so npm's integrity check
        // passes on download.
        doc["versions"][version] = {
            {"name", package},
            {"version", version},
            {"bin", {{bin, "cli.js"}}},
            {"dist",
             {{"tarball", url() + path},
              {"shasum", hex(digest(EVP_sha1(), bytes))},
              {"integrity", "sha512-" + base64(digest(EVP_sha512(), bytes))}}}};
        if (!shape.engines_node.empty()) doc["versions"][version]["engines"] = {{"node", shape.engines_node}};
    }
    // Publishing a package again replaces its whole document, so versions from an earlier call are
    // no longer listed.
    packuments_[package] = core::dump_json(doc);
}

StubResponse NpmRegistryStub::answer(const StubRequest& request) {
    // Without a "?" find gives npos, and the whole target is kept.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (auto it = tarballs_.find(path); it != tarballs_.end())
        return {200, it->second, {{"Content-Type", "application/octet-stream"}}};
    if (auto it = packuments_.find(package_of(path)); it != packuments_.end())
        return {200, it->second, {{"Content-Type", "application/json"}}};
    return {404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}}};
}

}  // namespace tarnlex::testing
