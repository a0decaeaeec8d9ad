// SFTP browsing and the background transfers: thin declarations over ssh/sftp.h and
// ssh/transfer.h. Transfers answer with their ids at once; the workers report by event.
#include <set>

#include "commands/groups.h"
#include "core/say.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "ipc/runtime.h"
#include "ssh/sftp.h"
#include "ssh/transfer.h"

namespace tarnlex::commands {

using namespace ipc::params;
using ssh::SshConnectionPool;
using ssh::sftp::TransferRegistry;

namespace {

// The adapter between the workers and the page: it has the shape a ProgressSink expects, turns
// each progress record into JSON, and emits it under one event name for uploads and downloads
// alike. It runs on whatever thread the worker calls it from.
void emit_progress(const ssh::sftp::TransferProgress& p) { ipc::emit(ssh::sftp::kProgressEvent, ssh::sftp::to_json(p)); }

using Worker = void (*)(SshConnectionPool&, const ssh::sftp::ProgressSink&, TransferRegistry&, const ssh::sftp::TransferJob&);

// The job is taken by value and moved into the closure, so its strings outlive the command handler
// that built them. The pool and registry are captured by reference. The caller gets control back
// without the worker's result.
void start_worker(Worker worker, SshConnectionPool& pool, TransferRegistry& registry, ssh::sftp::TransferJob job) {
    // Both shared objects live as long as the application.
    ipc::spawn_blocking([worker, &pool, &registry, job = std::move(job)] {
        // The sink is a local of the closure and the worker receives it by reference, so it is
        // valid until the worker returns and no longer.
        ssh::sftp::ProgressSink sink = emit_progress;
        worker(pool, sink, registry, job);
    });
}

}  // namespace

void register_remote_transfer_commands(ipc::Registrar& reg) {
    // In every registration here the args list and the lambda's parameters run in the same order.
    // Neighbouring strings such as hostId and path share a type, so a swapped pair would still
    // compile.
    reg.async("sftp_list_dir", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return ssh::sftp::list_dir(pool, host, path);
              });
    reg.async("sftp_upload",
              args(shared<SshConnectionPool>("pool"), shared<TransferRegistry>("registry"), str("hostId"),
                   strs("localPaths"), str("remoteDir")),
              [](SshConnectionPool& pool, TransferRegistry& registry, const std::string& host,
                 const std::vector<std::string>& local_paths, const std::string& remote_dir) -> Fallible<std::vector<std::uint64_t>> {
                  // Two files of one name into one folder would race for one target.
                  std::set<std::string> names;
                  // The whole batch is checked before an id is taken or a worker started, so a
                  // refused upload leaves nothing half done. If display_name gives log.txt for two
                  // paths, the second insert returns false and the call ends with the error.
                  for (const auto& p : local_paths) {
                      auto name = ssh::sftp::display_name(p);
                      if (!names.insert(name).second)
                          return std::unexpected(core::say("remote.upload_duplicate", "同一批上传中有重名文件：{name}（会写到同一个目标）", {name}));
                  }
                  // Ids are pushed in the order of localPaths, so the page can pair them by index.
                  // An empty list answers an empty vector and starts nothing.
                  std::vector<std::uint64_t> ids;
                  for (const auto& p : local_paths) {
                      // The target starts empty because it is built from job.name, which is filled
                      // by this same initialiser.
                      ssh::sftp::TransferJob job{registry.next_id(), host, p, "", ssh::sftp::display_name(p)};
                      job.target = ssh::sftp::join_remote(remote_dir, job.name);
                      // The id is recorded before the job is moved away on the next line. A worker
                      // may already be running while the loop goes on, so a progress event can
                      // come before the reply with its id.
                      ids.push_back(job.id);
                      start_worker(&ssh::sftp::upload_worker, pool, registry, std::move(job));
                  }
                  return ids;
              });
    reg.async("sftp_download",
              args(shared<SshConnectionPool>("pool"), shared<TransferRegistry>("registry"), str("hostId"),
                   str("remotePath"), str("localDir")),
              [](SshConnectionPool& pool, TransferRegistry& registry, const std::string& host,
                 const std::string& remote_path, const std::string& local_dir) -> Fallible<std::uint64_t> {
                  // The mirror of an upload: the remote path is the source, and the target is
                  // joined by the local path rules.
                  ssh::sftp::TransferJob job{registry.next_id(), host, remote_path, "", ssh::sftp::display_name(remote_path)};
                  job.target = ssh::sftp::join_local(local_dir, job.name);
                  auto id = job.id;
                  start_worker(&ssh::sftp::download_worker, pool, registry, std::move(job));
                  return id;
              });
    reg.sync("sftp_transfer_cancel", args(shared<TransferRegistry>("registry"), u64("id")),
             [](TransferRegistry& registry, std::uint64_t id) -> Fallible<void> {
                 // The answer is success whatever the registry knew about the id, and it says
                 // nothing about whether the worker has stopped.
                 registry.cancel(id);
                 return {};
             });
    reg.async("sftp_make_dir", args(shared<SshConnectionPool>("pool"), str("hostId"), str("parentPath"), str("name")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& parent, const std::string& name) {
                  return ssh::sftp::make_dir(pool, host, parent, name);
              });
    reg.async("sftp_rename", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path"), str("newName")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path, const std::string& name) {
                  return ssh::sftp::rename(pool, host, path, name);
              });
    // The mode travels as text and is not checked here; ssh::sftp::chmod receives it unchanged.
    reg.async("sftp_chmod", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path"), str("mode")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path, const std::string& mode) {
                  return ssh::sftp::chmod(pool, host, path, mode);
              });
    reg.async("sftp_remove_file", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return ssh::sftp::remove_file(pool, host, path);
              });
}

}  // namespace tarnlex::commands
