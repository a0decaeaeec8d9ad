#pragma once
// Browsing and managing a host's files over SFTP: the session opener and the four operations
// of the file browser. No session outlives a call and nothing is cached.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ssh/pool.h"
#include "ssh/sftp_client.h"

namespace tarnlex::ssh::sftp {

struct Entry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> permissions;  // "drwxr-xr-x"
};

struct Listing {
    std::string cwd;
    std::optional<std::string> parent;
    std::vector<Entry> entries;
};

nlohmann::ordered_json to_json(const Listing& listing);

// A new SFTP session on a fresh channel of the host's pooled connection, or the user message.
Fallible<Client> open_session(SshConnectionPool& pool, const std::string& host_id);

Fallible<Listing> list_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view path);
// mode: 3 or 4 octal digits; only the permission bits change.
Fallible<void> chmod(SshConnectionPool& pool, const std::string& host_id, std::string_view path, std::string_view mode);
// Renames within the entry's folder; the new path.
Fallible<std::string> rename(SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                             std::string_view new_name);
// The new folder's path.
Fallible<std::string> make_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view parent_path,
                               std::string_view name);

Fallible<void> remove_file(SshConnectionPool& pool, const std::string& host_id, std::string_view path);

// The pieces of the listing, exposed for tests.
Entry make_entry(std::string_view cwd, std::string name, const Attributes& attrs);
std::string mode_text(std::uint32_t permissions);
std::optional<std::string> parent_of(std::string_view cwd);
std::string normalise_list_path(std::string_view path);
// Folders first, then by Unicode-lower-cased name byte order; equal names keep their order.
void sort_entries(std::vector<Entry>& entries);
// The low 12 bits of a 3- or 4-digit octal mode, or the user message.
Fallible<std::uint32_t> parse_mode(std::string_view mode);

}  // namespace tarnlex::ssh::sftp
