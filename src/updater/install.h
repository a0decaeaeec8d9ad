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

// Reads the package at part_path into a private copy while hashing it, then checks the
// signature with the key; answers the copy.
Fallible<VerifiedPackage> verify_package(const std::filesystem::path& part_path, std::string_view pubkey_text,
                                         std::string_view signature_text);

// Runs one installer command line (argv[0] the program); the default is pkexec through the
// core runner. Tests put a recording stand-in in its place.
using InstallerRunner = std::function<Fallible<void>(const std::vector<std::string>& argv)>;
InstallerRunner default_installer_runner();

// The install operation for this build's package kind: a deb through `pkexec dpkg -i` on the
// private copy, an AppImage written beside $APPIMAGE and renamed over it; a build from source
// refuses.
InstallOperation make_install_operation(std::optional<PackageKind> kind, InstallerRunner runner = default_installer_runner(),
                                        std::optional<std::filesystem::path> appimage = std::nullopt);

// Verifies the finished download of the record and runs rid's install operation.
Fallible<void> install_package(UpdaterDownloadState& state, std::uint32_t rid, const std::optional<std::string>& pubkey,
                               std::string_view config_file);

}  // namespace tarnlex::updater
