#pragma once
// Every time figure and size cap of the updater.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::updater::limits {

// The update check: one manifest request per endpoint, tried in order.
inline constexpr std::chrono::seconds kCheckTimeout{30};
// A manifest is a small JSON file; anything larger is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// A version text is a few dozen bytes; a longer one is no version and is never shown or stored.
inline constexpr std::size_t kMaxVersionBytes = 128;
// Probes: all sources at once, each bounded so the whole probe answers in about 12 s.
inline constexpr std::chrono::seconds kProbeConnectTimeout{8};
inline constexpr std::chrono::seconds kProbeTimeout{12};
// Of an error body only the first line is shown; more is never read.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// Characters of an error body's line kept in a reason.
inline constexpr std::size_t kExcerptChars = 100;
// The download: slow mirrors get time to connect, a stalled body is cut after a minute without
// a byte, and a large package may take as long as it takes.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{20};
inline constexpr std::chrono::seconds kDownloadReadTimeout{60};
// No package of ours comes near this; a source that announces or sends more is cut off.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;
// In-place resumes of one source in one run after a break that brought new bytes.
inline constexpr std::uint32_t kMaxInPlaceResumes = 10;
inline constexpr std::chrono::seconds kResumeWait{2};
// Progress events during a transfer come at most this often.
inline constexpr std::chrono::milliseconds kProgressInterval{250};
// The package is copied and hashed in pieces of this size, never held whole.
inline constexpr std::size_t kCopyChunkBytes = 1024 * 1024;
// pkexec waits for the user's password; dpkg then installs.
inline constexpr std::chrono::minutes kInstallerTimeout{30};

}  // namespace tarnlex::updater::limits
