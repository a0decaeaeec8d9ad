#pragma once
// Claude Code entries of the HTTP kind name the endpoint's port and carry a bearer token in the
// clear. Every file that holds such an entry is remembered (setting "mcp.httpEntryFiles", a JSON
// array of paths). Whenever the endpoint binds, the entry is re-pointed to the port it has now
// and given a token of this run (minted in the old one's image, the old one deleted); at exit the
// token is revoked. So whoever holds the port while the application is stopped receives only a
// token that no longer opens anything. An entry the user changed to another address, or removed,
// is left alone and the file forgotten.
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

// Re-points the entry named `name` in every remembered file to `port` with a new token; answers
// how many entries it renewed. The token an entry held gets 401 from then on.
std::size_t renew_http_entries(database::Database& db, std::string_view name, std::uint16_t port);

// Revokes the token of every remembered entry named `name` (at exit); answers how many.
std::size_t revoke_http_entry_tokens(database::Database& db, std::string_view name);

}  // namespace tarnlex::integration
