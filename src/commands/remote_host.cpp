// Remote hosts and workspaces: records and their edit, settings, connect, test and disconnect. Thin
// declarations over src/remote/.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/database.h"
#include "ipc/decode.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "remote/connect.h"
#include "remote/files.h"
#include "remote/hosts.h"

namespace tarnlex::remote {

namespace {

// The fields a host's account is made of, the same in a new host and in an edit.
template <class Input>
void read_account(const nlohmann::json& j, Input& in) {
    // A template, because the create and edit inputs are different types with the same member
    // names. A field added here must exist in both of them.
    in.alias = ipc::field<std::string>(j, "alias");
    in.hostname = ipc::field<std::string>(j, "hostname");
    // Read as a 16-bit unsigned number, so the member can hold 0 to 65535.
    in.port = ipc::field<std::uint16_t>(j, "port");
    in.username = ipc::field<std::string>(j, "username");
    in.auth_method = ipc::field<std::string>(j, "authMethod");
    // The key path and the trusted fingerprint may be missing, unlike the five fields above.
    in.private_key_path = ipc::optional_field<std::string>(j, "privateKeyPath");
    in.trusted_fingerprint = ipc::optional_field<std::string>(j, "trustedFingerprint");
}

}  // namespace

// nlohmann/json finds from_json by argument-dependent lookup, so these overloads must stay in the
// namespace of the input types and outside the unnamed one above.
void from_json(const nlohmann::json& j, CreateRemoteHostInput& in) {
    read_account(j, in);
    in.proxy_url = ipc::optional_field<std::string>(j, "proxyUrl");
    // A new host does not use the local proxy unless the request says so.
    in.use_local_proxy = ipc::optional_field<bool>(j, "useLocalProxy").value_or(false);
}

// An edit reads the account and nothing else: proxyUrl or useLocalProxy in the same JSON has no
// effect. The proxy has its own command, set_remote_host_proxy_mode.
void from_json(const nlohmann::json& j, UpdateRemoteHostInput& in) { read_account(j, in); }

// Names a saved host by id and carries no host name, port or user. The password and passphrase may
// both be missing.
void from_json(const nlohmann::json& j, ConnectRemoteHostInput& in) {
    in.host_id = ipc::field<std::string>(j, "hostId");
    in.password = ipc::optional_field<std::string>(j, "password");
    in.passphrase = ipc::optional_field<std::string>(j, "passphrase");
    // Both flags have to be asked for: with neither key sent, remember and reset_host_key are
    // false.
    in.remember = ipc::optional_field<bool>(j, "remember").value_or(false);
    in.reset_host_key = ipc::optional_field<bool>(j, "resetHostKey").value_or(false);
    in.accepted_fingerprint = ipc::optional_field<std::string>(j, "acceptedFingerprint");
}

// Repeats the account fields instead of calling read_account, because this input reads no alias
// and no trustedFingerprint; it reads a password, passphrase and accepted fingerprint in their
// place.
void from_json(const nlohmann::json& j, TestRemoteHostInput& in) {
    in.hostname = ipc::field<std::string>(j, "hostname");
    in.port = ipc::field<std::uint16_t>(j, "port");
    in.username = ipc::field<std::string>(j, "username");
    in.auth_method = ipc::field<std::string>(j, "authMethod");
    in.private_key_path = ipc::optional_field<std::string>(j, "privateKeyPath");
    in.password = ipc::optional_field<std::string>(j, "password");
    in.passphrase = ipc::optional_field<std::string>(j, "passphrase");
    in.accepted_fingerprint = ipc::optional_field<std::string>(j, "acceptedFingerprint");
}

}  // namespace tarnlex::remote

namespace tarnlex::commands {

using namespace ipc::params;
using providers::registry::ProviderRegistry;
using ssh::SshConnectionPool;

// In this file, commands that take just the database are registered with sync, and those that take
// the connection pool or the provider registry with async. Keep to that split when adding one.
void register_remote_host_commands(ipc::Registrar& reg) {
    reg.sync("list_workspaces", args(db()), [](database::Database& db) { return remote::list_workspaces(db); });
    // args follows the lambda's parameter order, id then database, while the call turns them
    // round. Reordering one side alone breaks the match.
    reg.sync("get_workspace", args(str("id"), db()),
             [](const std::string& id, database::Database& db) {
                 return remote::get_workspace(db, id);
             });
    reg.sync("list_remote_hosts", args(db()), [](database::Database& db) { return remote::list_hosts(db); });
    reg.sync("get_remote_host", args(db(), str("id")),
             [](database::Database& db, const std::string& id) {
                 return remote::get_host(db, id);
             });
    // The input arrives decoded by the CreateRemoteHostInput overload of from_json above, proxy
    // settings included.
    reg.sync("create_remote_host", args(db(), record<remote::CreateRemoteHostInput>("input", "CreateRemoteHostInput")),
             [](database::Database& db, const remote::CreateRemoteHostInput& input) { return remote::create_host(db, input); });
    // Takes the shared pointer to the database where the commands above take a reference, because
    // HostSecrets::open needs the pointer.
    reg.async("update_remote_host",
              args(shared_db(), shared<SshConnectionPool>("pool"), str("id"),
                   record<remote::UpdateRemoteHostInput>("input", "UpdateRemoteHostInput")),
              [](std::shared_ptr<database::Database>& db, SshConnectionPool& pool, const std::string& id,
                 const remote::UpdateRemoteHostInput& input) {
                  // The secrets object is opened for this one call and lent to update_host, so it
                  // has to be a named local that lasts until the call returns.
                  auto secrets = ssh::HostSecrets::open(db);
                  return remote::update_host(*db, secrets, pool, id, input);
              });
    // The handler does not check mode or whether a URL belongs with it; both go to set_proxy_mode
    // as sent, with a missing URL left empty.
    reg.sync("set_remote_host_proxy_mode", args(db(), str("id"), str("mode"), opt_str("proxyUrl")),
             [](database::Database& db, const std::string& id, const std::string& mode, const std::optional<std::string>& url) {
                 return remote::set_proxy_mode(db, id, mode, url);
             });
    // Takes the pool besides the database, which is why it is async although it looks like a plain
    // read.
    reg.async("get_remote_proxy_env", args(db(), shared<SshConnectionPool>("pool"), str("hostId")),
              [](database::Database& db, SshConnectionPool& pool, const std::string& host) {
                  return remote::remote_proxy_env(pool, db, host);
              });
    // No database, pool or host id is passed, so the account to test has to come whole in the
    // input. That allows a test before the host is saved.
    reg.async("test_remote_host_connection",
              args(shared<ProviderRegistry>("registry"), record<remote::TestRemoteHostInput>("input", "TestRemoteHostInput")),
              [](ProviderRegistry& registry, const remote::TestRemoteHostInput& input) {
                  return remote::test_connection(registry, input);
              });
    // Passes the shared pointer itself, not the database behind it, since that is what delete_host
    // takes here.
    reg.async("delete_remote_host", args(shared_db(), shared<SshConnectionPool>("pool"), str("id")),
              [](std::shared_ptr<database::Database>& db, SshConnectionPool& pool, const std::string& id) {
                  return remote::delete_host(db, pool, id);
              });
    // Needs the most of the commands here: the database for the record, the pool for the
    // connection, the registry, and the secrets opened below.
    reg.async("connect_remote_host",
              args(shared_db(), shared<SshConnectionPool>("pool"), shared<ProviderRegistry>("registry"),
                   record<remote::ConnectRemoteHostInput>("input", "ConnectRemoteHostInput")),
              [](std::shared_ptr<database::Database>& db, SshConnectionPool& pool, ProviderRegistry& registry,
                 const remote::ConnectRemoteHostInput& input) {
                  // Opened before connecting because connect_host takes the secrets as well as the
                  // database pointer.
                  auto secrets = ssh::HostSecrets::open(db);
                  return remote::connect_host(db, secrets, pool, registry, input);
              });
    // Returns nothing, so the answer does not tell whether a connect was under way. It names the
    // host by id, as the connect input does.
    reg.async("cancel_remote_connect", args(shared<SshConnectionPool>("pool"), str("hostId")),
              [](SshConnectionPool& pool, const std::string& host) { pool.request_cancel(host); });
    // Also answers with no value; is_remote_host_connected is the way to ask for the state
    // afterwards.
    reg.async("disconnect_remote_host", args(shared<SshConnectionPool>("pool"), str("hostId")),
              [](SshConnectionPool& pool, const std::string& host) { pool.disconnect(host); });
    reg.async("is_remote_host_connected", args(shared<SshConnectionPool>("pool"), str("hostId")),
              [](SshConnectionPool& pool, const std::string& host) { return pool.has_connection(host); });
    // Runs the same detection as detect_remote_env and keeps just the tools list, so it saves no
    // work over the full command. The return type is written out because TRY may leave the lambda
    // with an error, which is a different type from the list.
    reg.async("detect_remote_tools",
              args(db(), shared<SshConnectionPool>("pool"), shared<ProviderRegistry>("registry"), str("hostId")),
              [](database::Database& db, SshConnectionPool& pool, ProviderRegistry& registry,
                 const std::string& host) -> Result<std::vector<ssh::ToolDetection>> {
                  return TRY(remote::detect_env(db, pool, registry, host)).tools;
              });
    reg.async("detect_remote_env",
              args(db(), shared<SshConnectionPool>("pool"), shared<ProviderRegistry>("registry"), str("hostId")),
              [](database::Database& db, SshConnectionPool& pool, ProviderRegistry& registry, const std::string& host) {
                  return remote::detect_env(db, pool, registry, host);
              });
    // A missing path is passed on as an empty optional, so set_tool_path can tell "no path" from a
    // path that is an empty string.
    reg.async("set_remote_host_tool_path",
              args(db(), shared<SshConnectionPool>("pool"), str("hostId"), str("tool"), opt_str("path")),
              [](database::Database& db, SshConnectionPool& pool, const std::string& host, const std::string& tool,
                 const std::optional<std::string>& path) { return remote::set_tool_path(db, pool, host, tool, path); });
    reg.async("list_remote_directory", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::list_remote_dir(pool, host, path);
              });
    // Parent and name stay separate up to create_directory; joining them here would take that
    // choice away from it.
    reg.async("create_remote_directory", args(shared<SshConnectionPool>("pool"), str("hostId"), str("parentPath"), str("name")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& parent, const std::string& name) {
                  return remote::create_directory(pool, host, parent, name);
              });
    reg.async("check_remote_directory_exists", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::directory_exists(pool, host, path);
              });
    reg.async("read_remote_text_file", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::read_text_file(pool, host, path);
              });
    // Takes the project and the file as two values, where read_remote_text_file takes one path.
    // Both are handed on unjoined.
    reg.async("remote_read_project_text_file", args(shared<SshConnectionPool>("pool"), str("hostId"), str("projectPath"), str("filePath")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& project, const std::string& file) {
                  return remote::read_project_text_file(pool, host, project, file);
              });
    // Path and content are both strings, so the order in args, lambda and call has to match: path
    // first.
    reg.async("write_remote_text_file", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path"), str("content")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path, const std::string& content) {
                  return remote::write_text_file(pool, host, path, content);
              });
    reg.async("read_remote_file_as_data_url", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::read_file_as_data_url(pool, host, path);
              });
}

// A registration function of its own because register_all calls it later than the host group,
// after the transfer commands.
void register_remote_fs_commands(ipc::Registrar& reg) {
    reg.async("create_remote_file", args(shared<SshConnectionPool>("pool"), str("hostId"), str("parentPath"), str("name")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& parent, const std::string& name) {
                  return remote::create_file(pool, host, parent, name);
              });
    // Takes a new name and not a full target path; how it combines with the old path is up to
    // rename_path.
    reg.async("rename_remote_path", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path"), str("newName")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path, const std::string& name) {
                  return remote::rename_path(pool, host, path, name);
              });
    // Has no flag for folders or their contents: the path is the whole request.
    reg.async("delete_remote_path", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::delete_path(pool, host, path);
              });
}

}  // namespace tarnlex::commands
