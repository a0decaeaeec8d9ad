#pragma once
// The MCP audit: one row of mcp_audit_log per tool call, refused or run. Rows are handed to one
// writer thread that gathers a burst's rows for kAuditGatherDelay and commits them in one
// transaction, so a call never waits for the disk or wakes the writer, and calls share a commit.
// The commits do not wait for the disk either (the tools share the connection's lock); the rows
// are flushed to it within kAuditSyncDelay, and by flush_audit. The audit never holds what a user typed into a page, cookies or storage items.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::mcp_host {

// Queues one row: args as compact JSON cut to its first characters, with the typed text of
// browser_type, the cookies of browser_set_cookies and the items of browser_storage_set replaced
// by "[redacted]". Never fails; a row that cannot be written is logged.
void audit_insert(std::shared_ptr<database::Database> db, std::string_view source, std::string_view tool,
                  const nlohmann::json& args, std::string_view verdict, const std::optional<std::string>& error,
                  std::int64_t duration_ms);

// Returns once every row queued before the call is written (or failed) and flushed to the disk:
// for readers that must see them, and before the process ends.
void flush_audit();

}  // namespace tarnlex::mcp_host
