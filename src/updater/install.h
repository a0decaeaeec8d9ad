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

// Whether a signature's trusted comment (signed with the package) names the announced package:
// "file:<name>" with the announced file name, or a version field ("1.2.3", "v1.2.3",
// "version:1.2.3", or one "_"-separated part of the file name). A validly signed older package
// handed out under a newer version's name fails here.
bool names_announced(std::string_view trusted_comment, const Announced& announced);

// Reads the package at part_path into a private copy while hashing it, then checks the
// signature with the key and that its trusted comment names the announced package; answers the copy.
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
