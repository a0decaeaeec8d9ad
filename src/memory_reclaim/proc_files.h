#pragma once
// Reading the kernel's small text files (/proc, /sys/fs/cgroup): their size says 0, so they are
// read to the end in one go.
#include <optional>
#include <string>

namespace tarnlex::memory_reclaim {

std::optional<std::string> read_proc_file(const std::string& path);
// The "Key:   123 kB" value of a /proc key table (meminfo, status), in bytes when the line says
// "kB", else as written.
std::optional<std::uint64_t> kb_field(const std::string& text, std::string_view key);

}  // namespace tarnlex::memory_reclaim
