#pragma once
// A finished download checked against the release owner's key and installed: the package is
// copied into a private file while it is hashed, the signature is checked, and only that copy
// (exactly the verified bytes) ever reaches the installer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "updater/download_state.h"
#include "updater/release.h"

namespace tarnlex::updater {

Fallible<std::string> decode_base64_text(std::string_view text, std::string_view label);

// What the update announced: its version, and the file name of the URL it was fetched from.
struct Announced {
    std::string version;
    std::string file;
};

// The version a signature's trusted comment (signed with the package) names: a version field
// ("1.2.3", "v1.2.3", "version:1.2.3"), else the first "_"-separated part of "file:<name>" that is
// one. None when it names none. What is installed, and compared with the running version, is
// this one: the manifest and the URL's file name are anyone's to write.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Reads the package at part_path into a private copy while hashing it, then checks the
// signature with the key and that its trusted comment names the announced version; answers the
// copy with that version.
Fallible<VerifiedPackage> verify_package(const std::filesystem::path& part_path, std::string_view pubkey_text,
                                         std::string_view signature_text, const Announced& announced);

// Runs one installer command line (argv[0] the program); the default is pkexec through the
// core runner. Tests put a recording stand-in in its place.
using InstallerRunner = std::function<Fallible<void>(const std::vector<std::string>& argv)>;
InstallerRunner default_installer_runner();

// The install operation for this build's package kind: a deb through `pkexec dpkg -i` on the
// private copy, an rpm through `pkexec dnf install` (or `rpm -U` where there is no dnf), an AppImage written beside $APPIMAGE and renamed over it; a build from source
// refuses.
InstallOperation make_install_operation(std::optional<PackageKind> kind, InstallerRunner runner = default_installer_runner(),
                                        std::optional<std::filesystem::path> appimage = std::nullopt);

// Verifies the finished download of the record and runs rid's install operation. A package
// older than the running version is refused unless the user asked for the downgrade.
Fallible<void> install_package(UpdaterDownloadState& state, std::uint32_t rid, const std::optional<std::string>& pubkey,
                               std::string_view config_file, bool allow_downgrade = false);

}  // namespace tarnlex::updater
