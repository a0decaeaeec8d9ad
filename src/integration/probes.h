#pragma once
// Reading an existing entry back, in any of the clients' dialects, into what the status check and
// the Codex session launch need: the transport, what it starts or where it points, its token and
// its endpoint file. Nothing here fails: anything unexpected reads as "no entry" or an absent field.
#include <optional>
#include <string>
#include <string_view>

#include "integration/client_files.h"
#include "mcp_servers/records.h"

namespace tarnlex::integration {

struct EntryProbe {
    std::string transport;  // "http", "stdio" or "unknown"
    std::optional<std::string> command;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> endpoint;
};

// One JSON entry: HTTP when type is "http", "sse" or "remote" or url is text; else the command from
// command (text, first element of a list, or command.path) with env, environment or command.env.
EntryProbe inspect_entry(const json& entry);
// A listed server row (Grok, Kimi Code, CodeBuddy): HTTP when its URL is not blank.
EntryProbe classify_entry(const mcp_servers::ServerRow& row);
// Grok's reading: the URL is not looked at, so a Grok HTTP server reads as "unknown".
EntryProbe classify_grok_entry(const mcp_servers::ServerRow& row);

std::optional<EntryProbe> check_json_entry(const fs::path& path, std::string_view servers_key, std::string_view name);
std::optional<EntryProbe> check_codex_entry(const fs::path& codex_home, std::string_view name);

// "-c mcp_servers.<entry>.env.TARNLEX_SESSION_ID=<id>" when the id is 1 to 64 ASCII letters, digits,
// '-' or '_' (trimmed) and the Codex home holds this build's stdio entry with a command; else none.
struct CodexSessionOverride {
    std::string key;
    std::string value;
};
std::optional<CodexSessionOverride> codex_session_override(const fs::path& codex_home, bool dev,
                                                           std::string_view session_id);

}  // namespace tarnlex::integration
