// The checkpoint commands: thin declarations over the session store's checkpoints.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "sessions/checkpoints.h"

namespace nlohmann {
// This specialization has to stand before the record<CreateCheckpointInput> use below, since a
// template may not be specialized after its first implicit instantiation. Decoding goes through
// create_checkpoint_input_from_json.
template <>
struct adl_serializer<tarnlex::sessions::CreateCheckpointInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::CreateCheckpointInput, &tarnlex::sessions::create_checkpoint_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using providers::ProviderRegistry;
using sessions::CreateCheckpointInput;
using startup::AppState;

// Creating and restoring need the data folder and the provider registry besides the database, so
// they build a context first. Listing and deleting get by with the database alone.
void register_checkpoint_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("create_checkpoint",
             args(record<CreateCheckpointInput>("input", "CreateCheckpointInput"), shared<AppState>("state"), db(),
                  shared<ProviderRegistry>("registry")),
             [](const CreateCheckpointInput& input, AppState& st, database::Database& db,
                ProviderRegistry& registry) {
                 // The context is filled by position and lives on this lambda's stack, so
                 // create_checkpoint must not keep a pointer to it after returning.
                 sessions::CheckpointContext ctx{db, st.data_dir, registry};
                 return sessions::create_checkpoint(ctx, input);
             });
    reg.sync("list_checkpoints", args(str("sessionId"), db()),
             [](const std::string& session, database::Database& db) { return sessions::list_checkpoints(db, session); });
    reg.sync("restore_checkpoint", args(str("checkpointId"), shared<AppState>("state"), db(), shared<ProviderRegistry>("registry")),
             [](const std::string& id, AppState& st, database::Database& db, ProviderRegistry& registry) -> Result<void> {
                 // Built from the same three parts as in create_checkpoint, so a restore works
                 // with the same data folder and registry as the creation did.
                 sessions::CheckpointContext ctx{db, st.data_dir, registry};
                 return sessions::restore_checkpoint(ctx, id);
             });
    reg.sync("delete_checkpoint", args(str("checkpointId"), db()),
             [](const std::string& id, database::Database& db) -> Result<void> {
                 return sessions::delete_checkpoint(db, id);
             });
}

}  // namespace tarnlex::commands
