#pragma once
// Claude Code entries of the HTTP kind name the endpoint's port. The endpoint moves to another
// port when its own is taken, so every file that holds such an entry is remembered (setting
// "mcp.httpEntryFiles", a JSON array of paths) and, whenever the endpoint binds, the entry is
// re-pointed to the new port. An entry the user changed to another address, or removed, is left
// alone and the file forgotten. The port it named may by then belong to another program, which
// would otherwise receive the entry's token with every call.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::integration {

inline constexpr std::string_view kHttpEntryFilesSetting = "mcp.httpEntryFiles";

// Remembers (holds) or forgets the file as one with our HTTP entry; failures are logged.
void note_http_entry_file(database::Database& db, const std::filesystem::path& file, bool holds);

// Re-points the entry named `name` in every remembered file that still names a loopback /mcp
// address of another port; answers how many it re-pointed.
std::size_t repoint_http_entries(database::Database& db, std::string_view name, std::uint16_t port);

}  // namespace tarnlex::integration
