#pragma once
// Browsing and editing a host's files from the workspace: short sh lines over the pooled
// connection, every path one quoted word (home-aware where the user typed it).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

struct RemoteDirEntry {
    std::string name, path;
    bool is_dir = false;
};
struct RemoteDirListing {
    std::string cwd;
    std::optional<std::string> parent;
    std::vector<RemoteDirEntry> entries;
};
nlohmann::ordered_json to_json(const RemoteDirListing& listing);

Result<RemoteDirListing> list_remote_dir(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);
// The listing script's output turned into the record (exposed for tests).
Result<RemoteDirListing> parse_dir_listing(std::string_view stdout_text);

Result<std::string> create_directory(ssh::SshConnectionPool& pool, const std::string& host_id,
                                     const std::string& parent_path, const std::string& name);
Result<bool> directory_exists(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Result<void> ensure_directory(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Result<std::string> read_text_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);
// A file of the project on the host by the path its git listed (files::listed_project_path).
Result<std::string> read_project_text_file(ssh::SshConnectionPool& pool, const std::string& host_id,
                                           const std::string& project, const std::string& listed);
Result<void> write_text_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                             const std::string& content);
Result<std::string> read_file_as_data_url(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Result<std::string> create_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& parent_path,
                                const std::string& name);
Result<std::string> rename_path(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                const std::string& new_name);
Result<void> delete_path(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path);

}  // namespace tarnlex::remote
