#pragma once
// Application updates: the check and its kept records, download sources, the resumable download,
// minisign verification and the install of exactly the verified bytes.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::updater {

// The package kinds this build can install; none for a build from source.
enum class PackageKind { Deb, Rpm, AppImage };

// What the build says about updates, handed over by the shell at start.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // manifest URLs, tried in order
    std::optional<std::string> pubkey;   // base64 of the minisign public-key text; none: no key
    std::optional<PackageKind> installer;
    std::string current_version;
    std::string config_file = "tarnlex.conf.json";  // named in the missing-key message
};
void configure(UpdaterConfig config);
UpdaterConfig config();

// The package verified against the release owner's key, as a private copy (0600 file in a
// 0700 folder of ours) holding exactly the verified bytes; the folder goes with the value.
struct VerifiedPackage {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string version;  // the one its signature's trusted comment names
    VerifiedPackage() = default;
    VerifiedPackage(std::filesystem::path f, std::uint64_t n) : file(std::move(f)), size(n) {}
    VerifiedPackage(VerifiedPackage&& o) noexcept : file(std::exchange(o.file, {})), size(o.size), version(std::move(o.version)) {}
    VerifiedPackage& operator=(VerifiedPackage&&) = delete;
    ~VerifiedPackage();
};

using InstallOperation = std::function<Fallible<void>(const VerifiedPackage&)>;

// An update found by the check.
struct UpdateRecord {
    std::string version;
    std::string current_version;
    std::string target;        // the manifest's platform key used
    std::string download_url;
    std::string signature;     // base64 of the minisign signature text
    std::string date;          // "pub_date", may be empty
    std::string notes;         // "notes", may be empty
    nlohmann::json raw_manifest;
    InstallOperation install;
};

// The resource table: records by id. A fresh id is never 0 and never reused.
std::uint32_t keep_record(UpdateRecord record);
// The record under rid, or the lookup's error text.
std::expected<std::shared_ptr<const UpdateRecord>, std::string> find_record(std::uint32_t rid);
// Releases rid; false when nothing was kept under it.
bool release_record(std::uint32_t rid);

// "linux-x86_64" (or the machine's architecture) and the kind-specific key tried before it.
std::string platform_key();
std::vector<std::string> target_keys(std::optional<PackageKind> kind);

// Fetches the manifest from each endpoint in turn (the first valid one counts) and answers the
// newer release as a kept record's id with the record, or none when the version is not newer.
struct CheckResult {
    std::uint32_t rid = 0;
    std::shared_ptr<const UpdateRecord> record;
};
Fallible<std::optional<CheckResult>> check(const UpdaterConfig& config);

// Reads one manifest: the newer release for the target keys, none when not newer.
Fallible<std::optional<UpdateRecord>> read_manifest(const nlohmann::json& manifest, const UpdaterConfig& config);

// The check's answer to the page: rid, versions, date, notes and the raw manifest.
nlohmann::ordered_json to_json(const CheckResult& found);

}  // namespace tarnlex::updater
