// The checkpoint commands: thin declarations over the session store's checkpoints.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "sessions/checkpoints.h"

namespace nlohmann {
template <>
struct adl_serializer<tarnlex::sessions::CreateCheckpointInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::CreateCheckpointInput, &tarnlex::sessions::create_checkpoint_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using namespace ipc::params;
using providers::ProviderRegistry;
using sessions::CreateCheckpointInput;
using startup::AppState;

namespace {

Fallible<database::Database*> checkpoint_db(AppState& state) {
    auto db = app_db(state);
    if (!db) return std::unexpected(db.error().display());
    return *db;
}

}  // namespace

void register_checkpoint_commands(ipc::Registrar& reg) {
    reg.sync("create_checkpoint",
             args(record<CreateCheckpointInput>("input", "CreateCheckpointInput"), shared<AppState>("state"),
                  shared<ProviderRegistry>("registry")),
             [](const CreateCheckpointInput& input, AppState& st, ProviderRegistry& registry) -> Fallible<nlohmann::ordered_json> {
                 sessions::CheckpointContext ctx{*TRY(checkpoint_db(st)), st.data_dir, registry};
                 return sessions::to_json(TRY(sessions::create_checkpoint(ctx, input)));
             });
    reg.sync("list_checkpoints", args(str("sessionId"), shared<AppState>("state")),
             [](const std::string& session, AppState& st) -> Fallible<nlohmann::ordered_json> {
                 auto out = nlohmann::ordered_json::array();
                 for (const auto& c : TRY(sessions::list_checkpoints(*TRY(checkpoint_db(st)), session)))
                     out.push_back(sessions::to_json(c));
                 return out;
             });
    reg.sync("restore_checkpoint", args(str("checkpointId"), shared<AppState>("state"), shared<ProviderRegistry>("registry")),
             [](const std::string& id, AppState& st, ProviderRegistry& registry) -> Fallible<void> {
                 sessions::CheckpointContext ctx{*TRY(checkpoint_db(st)), st.data_dir, registry};
                 return sessions::restore_checkpoint(ctx, id);
             });
    reg.sync("delete_checkpoint", args(str("checkpointId"), shared<AppState>("state")),
             [](const std::string& id, AppState& st) -> Fallible<void> {
                 return sessions::delete_checkpoint(*TRY(checkpoint_db(st)), id);
             });
}

}  // namespace tarnlex::commands
