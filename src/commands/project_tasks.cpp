// Project task commands: the task store, the runner on the shared terminal back end, the port
// check and port kill, and the project scan. Thin declarations over src/project_task/.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/database.h"
#include "ipc/decode.h"
#include "ipc/registrar.h"
#include "project_task/ports.h"
#include "project_task/runtime.h"
#include "project_task/scanner/scanner.h"
#include "project_task/store.h"
#include "pty/pty_backend.h"

namespace tarnlex::project_task {

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// CreateProjectTaskInput. The project path, name and command are read as required fields and the
// rest as optional ones. Keys inside the record are snake_case, while the commands' own arguments,
// such as projectPath, are camelCase.
void from_json(const nlohmann::json& j, CreateProjectTaskInput& in) {
    in.project_path = ipc::field<std::string>(j, "project_path");
    in.name = ipc::field<std::string>(j, "name");
    in.command = ipc::field<std::string>(j, "command");
    in.cwd = ipc::optional_field<std::string>(j, "cwd");
    in.env = ipc::optional_field<EnvMap>(j, "env");
    // The target type holds 0 to 65535, the whole range of a port number.
    in.port_hint = ipc::optional_field<std::uint16_t>(j, "port_hint");
    in.source = ipc::optional_field<std::string>(j, "source");
}

// Each field is optional here, so an update can carry just the values it changes. The project path
// and source are not read, which means this input cannot move a task to another project or relabel
// its origin.
void from_json(const nlohmann::json& j, UpdateProjectTaskInput& in) {
    in.name = ipc::optional_field<std::string>(j, "name");
    in.command = ipc::optional_field<std::string>(j, "command");
    in.cwd = ipc::optional_field<std::string>(j, "cwd");
    in.env = ipc::optional_field<EnvMap>(j, "env");
    in.port_hint = ipc::optional_field<std::uint16_t>(j, "port_hint");
    in.display_order = ipc::optional_field<std::int32_t>(j, "display_order");
}

namespace {

// Decodes one slot of the array form. A failed decode comes back as a value and is rethrown as
// DecodeError, so a bad element leaves from_json the same way as a bad array length does.
template <class T>
T candidate_element(const nlohmann::json& value) {
    auto decoded = ipc::decode_as<T>(value);
    if (!decoded) throw ipc::DecodeError(decoded.error());
    return *std::move(decoded);
}

}  // namespace

// An object, or an array in field order [name, command, port_hint, source].
void from_json(const nlohmann::json& j, TaskCandidate& c) {
    // The shape is settled here once: an array never falls back to the object form, and anything
    // else is read by key below.
    if (j.is_array()) {
        // The length must be exactly 4, so a missing port still needs its slot. ["dev", "npm run
        // dev", null, "x"] passes, while the same list without the null has 3 elements and throws.
        if (j.size() != 4)
            throw ipc::DecodeError(fmt::format("invalid length {}, expected struct TaskCandidate with 4 elements", j.size()));
        c.name = candidate_element<std::string>(j[0]);
        c.command = candidate_element<std::string>(j[1]);
        // Null has to be tested before decoding, because candidate_element would ask for a number.
        // Null gives an empty hint and 3000 gives a hint of 3000.
        c.port_hint = j[2].is_null() ? std::nullopt : std::optional(candidate_element<std::uint16_t>(j[2]));
        c.source = candidate_element<std::string>(j[3]);
        return;
    }
    c.name = ipc::field<std::string>(j, "name");
    c.command = ipc::field<std::string>(j, "command");
    // In the object form the port is the one field that may be absent, matching the null allowed
    // in the array form.
    c.port_hint = ipc::optional_field<std::uint16_t>(j, "port_hint");
    c.source = ipc::field<std::string>(j, "source");
}

}  // namespace tarnlex::project_task

namespace tarnlex::commands {

using namespace ipc::params;
using project_task::ProjectTaskRuntime;
using pty::PtyBackend;

// The entries of args() are matched to the handler's parameters by position, so both lists must
// change together. The first string of each entry is the name callers use.
void register_project_task_commands(ipc::Registrar& reg) {
    namespace pt = project_task;
    // These are small factories: each call builds a new parameter entry for one command. The type
    // and the key belong together, and the handlers receive the object by reference.
    auto runtime = [] { return shared<ProjectTaskRuntime>("runtime"); };
    auto pty = [] { return shared<PtyBackend>("pty"); };

    reg.sync("list_project_tasks", args(str("projectPath"), db()),
             [](const std::string& path, database::Database& db) { return pt::list_for_project(db, path); })
        .command_errors();
    reg.sync("list_all_project_tasks", args(db()), [](database::Database& db) { return pt::list_all(db); })
        .command_errors();
    reg.sync("get_project_task", args(i64("id"), db()), [](std::int64_t id, database::Database& db) {
           return pt::get_by_id(db, id);
       }).command_errors();
    reg.sync("create_project_task", args(record<pt::CreateProjectTaskInput>("input", "CreateProjectTaskInput"), db()),
             [](const pt::CreateProjectTaskInput& input, database::Database& db) {
                 return pt::create(db, input);
             }).command_errors();
    // The project path is given once for the whole batch, since a TaskCandidate carries none of
    // its own. Candidates may arrive in either shape that its from_json accepts.
    reg.sync("create_project_tasks_batch",
             args(str("projectPath"), records<pt::TaskCandidate>("candidates", "TaskCandidate"), db()),
             [](const std::string& path, const std::vector<pt::TaskCandidate>& candidates, database::Database& db) {
                 return pt::create_batch(db, path, candidates);
             }).command_errors();
    reg.sync("update_project_task", args(i64("id"), record<pt::UpdateProjectTaskInput>("input", "UpdateProjectTaskInput"), db()),
             [](std::int64_t id, const pt::UpdateProjectTaskInput& input, database::Database& db) { return pt::update(db, id, input); })
        .command_errors();
    // Deletion goes through the runtime with the database and the terminal back end, unlike create
    // and update, which call the store with the database alone.
    reg.async("delete_project_task", args(i64("id"), db(), runtime(), pty()),
              [](std::int64_t id, database::Database& db, ProjectTaskRuntime& r, PtyBackend& p) { return r.delete_task(db, p, id); })
        .command_errors();
    reg.async("delete_all_project_tasks", args(str("projectPath"), db(), runtime(), pty()),
              [](const std::string& path, database::Database& db, ProjectTaskRuntime& r, PtyBackend& p) {
                  return r.delete_all(db, p, path);
              }).command_errors();
    // The scan is handed no database. Storing what it finds takes a separate call, such as
    // create_project_tasks_batch.
    reg.sync("scan_project_tasks", args(str("projectPath")), [](const std::string& path) {
           return pt::scanner::scan_project(path);
       }).command_errors();
    reg.sync("resolve_task_artifact_dir", args(i64("taskId"), db()), [](std::int64_t id, database::Database& db) {
           return pt::resolve_artifact_dir(db, id);
       }).command_errors();
    // cols and rows have the same type, so swapping them in any of the three places would still
    // compile.
    reg.async("start_project_task", args(i64("taskId"), u16("cols"), u16("rows"), db(), runtime(), pty()),
              [](std::int64_t id, std::uint16_t cols, std::uint16_t rows, database::Database& db, ProjectTaskRuntime& r, PtyBackend& p) {
                  return r.start(db, p, id, cols, rows);
              }).command_errors();
    // Stopping needs only the runtime and the terminal, while start and restart also take the
    // database.
    reg.async("stop_project_task", args(i64("taskId"), runtime(), pty()),
              [](std::int64_t id, ProjectTaskRuntime& r, PtyBackend& p) { return r.stop(p, id); })
        .command_errors();
    reg.async("restart_project_task", args(i64("taskId"), u16("cols"), u16("rows"), db(), runtime(), pty()),
              [](std::int64_t id, std::uint16_t cols, std::uint16_t rows, database::Database& db, ProjectTaskRuntime& r, PtyBackend& p) {
                  return r.restart(db, p, id, cols, rows);
              }).command_errors();
    reg.sync("get_project_tasks_runtime_status", args(db(), runtime()),
             [](database::Database& db, ProjectTaskRuntime& r) {
                 return r.runtime_status(db);
             }).command_errors();
    reg.sync("get_project_task_ui_state", args(str("projectPath"), db()),
             [](const std::string& path, database::Database& db) {
                 return pt::get_ui_state(db, path);
             }).command_errors();
    // Folded comes before pinned in the arguments, the handler and the call; both are bools, so
    // the compiler cannot catch a swap.
    reg.sync("set_project_task_ui_state", args(str("projectPath"), boolean("isFolded"), boolean("isPinned"), db()),
             [](const std::string& path, bool folded, bool pinned, database::Database& db) {
                 return pt::set_ui_state(db, path, folded, pinned);
             }).command_errors();
    // Reports the outcome of a start request, matched by reqId rather than by task id. The pid and
    // the error text are both optional, so a report can carry either, both or neither. The error
    // is taken by value so that it can be moved into the report.
    reg.sync("report_task_started", args(u64("reqId"), boolean("ok"), opt_u32("pid"), opt_str("err")),
             [](std::uint64_t req, bool ok, std::optional<std::uint32_t> pid, std::optional<std::string> err) {
                 pt::start_acks().report(req, {ok, pid, std::move(err)});
             });
    reg.async("check_port_listening", args(u16("port")), [](std::uint16_t port) { return pt::check_port_listening(port); });
    reg.async("stop_port_process", args(u16("port")), [](std::uint16_t port) { return pt::stop_port_process(port); })
        .command_errors();
}

}  // namespace tarnlex::commands
