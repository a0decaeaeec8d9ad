/*
 * Maps the chosen file to its address and passes the text through unparsed, with the workspace id
 * deciding between this machine and a remote host. Both directions share address_of, so reading
 * and writing meet the same file.
 */
#include "codex_config/raw_files.h"

#include "codex_config/home.h"
#include "core/files.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::codex_config {
namespace {

Fallible<workspace::FileAddress> address_of(CodexFile file) {
    // Anything other than Config is taken as auth.json, so a new CodexFile value needs its own
    // case here.
    return file == CodexFile::Config ? config_file() : auth_file();
}

}  // namespace

Fallible<std::string> read_codex_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, CodexFile file) {
    return workspace::read_text_or_empty(pool, workspace_id, TRY(address_of(file)));
}

Fallible<void> write_codex_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, CodexFile file,
                                std::string_view content) {
    const auto address = TRY(address_of(file));
    if (file == CodexFile::Config) return workspace::write_text(pool, workspace_id, address, content);
    // A login is a secret: never readable by others, here or on the host.
    TRY(workspace::write_text(pool, workspace_id, address, content, core::NewFileMode::OwnerOnly));
    // Follows the write because chmod needs the file to exist.
    if (auto host = workspace::remote_host_id(workspace_id)) workspace::remote_chmod(pool, *host, address.remote, "600");
    return {};
}

}  // namespace tarnlex::codex_config
