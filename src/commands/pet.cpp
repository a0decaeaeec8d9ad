// The desktop pet commands: its settings, its packs under the application data folder and its
// memories. Errors are the display texts of the pet services' errors.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "pet_pack/config.h"
#include "pet_pack/memories.h"
#include "pet_pack/store.h"

namespace nlohmann {
// Registers the desktop pet's commands in three groups: its configuration, its packs and its
// memories. Configuration and memories live behind the shared database, while the pack commands
// take the application state and use only its data folder. Calls are decoded, passed to the pet
// services and answered with their results. The two serializers make PetConfig and
// CreatePetMemoryInput readable from JSON and must be declared before the registration function
// that uses them.
template <>
struct adl_serializer<tarnlex::pet_pack::PetConfig> : tarnlex::commands::StrictRecord<tarnlex::pet_pack::PetConfig, &tarnlex::pet_pack::pet_config_from_json> {};
template <>
struct adl_serializer<tarnlex::pet_pack::CreatePetMemoryInput>
    : tarnlex::commands::StrictRecord<tarnlex::pet_pack::CreatePetMemoryInput, &tarnlex::pet_pack::create_pet_memory_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
namespace pet = pet_pack;

void register_pet_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // A shorthand for the pack commands' first argument. It is called while args() is being built,
    // at registration, so the handlers keep no reference to this local.
    const auto state = [] { return shared<AppState>("state"); };
    reg.sync("pet_get_config", args(db()), [](database::Database& db) { return pet::get_pet_config(db); });
    // Here the database comes first in args(), so it comes first in the lambda too. The two lists
    // must change together.
    reg.sync("pet_set_config", args(db(), record<pet::PetConfig>("config", "PetConfig")),
             [](database::Database& db, const pet::PetConfig& config) -> Result<void> { return pet::set_pet_config(db, config); });
    // TRY leaves the lambda early with the error, while the normal path returns a JsonReply. The
    // two returns differ in type, so the result type has to be written out.
    reg.sync("pet_pack_list", args(state()), [](AppState& s) -> Result<ipc::JsonReply<std::vector<pet::LoadedPack>>> {
        return ipc::JsonReply<std::vector<pet::LoadedPack>>{TRY(pet::list_packs(s.app_data_dir))};
    });
    // The source path is passed on as given, next to the data folder the pack goes under. The
    // reply is the single loaded pack, wrapped like the entries of the list.
    reg.sync("pet_pack_import", args(state(), str("srcPath")),
             [](AppState& s, const std::string& src) -> Result<ipc::JsonReply<pet::LoadedPack>> {
                 return ipc::JsonReply<pet::LoadedPack>{TRY(pet::import_pack(s.app_data_dir, src))};
             });
    // Two texts of the same type stand side by side here: the pack's id, then the destination.
    // Swapping them would still compile.
    reg.sync("pet_pack_export", args(state(), str("id"), str("destPath")),
             [](AppState& s, const std::string& id, const std::string& dest) -> Result<void> { return pet::export_pack(s.app_data_dir, id, dest); });
    reg.sync("pet_pack_delete", args(state(), str("id")), [](AppState& s, const std::string& id) { return pet::delete_pack(s.app_data_dir, id); });
    reg.sync("pet_memory_list", args(db()), [](database::Database& db) { return pet::query_memories(db); });
    reg.sync("pet_memory_count", args(db()), [](database::Database& db) -> Result<std::int64_t> { return pet::count_memories(db); });
    // create_pet_memory_input_from_json decodes the input before the lambda runs, so a record it
    // rejects does not reach create_memory.
    reg.sync("pet_memory_create", args(db(), record<pet::CreatePetMemoryInput>("input", "CreatePetMemoryInput")),
             [](database::Database& db, const pet::CreatePetMemoryInput& input) {
                 return pet::create_memory(db, input);
             });
    // Memory ids are texts, unlike the 64-bit numbers that the notification commands use for their
    // channels.
    reg.sync("pet_memory_delete", args(db(), str("id")),
             [](database::Database& db, const std::string& id) -> Result<bool> { return pet::delete_memory(db, id); });
    // The call carries the wanted state instead of flipping the current one, so sending pinned =
    // true twice asks for the same state both times.
    reg.sync("pet_memory_set_pinned", args(db(), str("id"), boolean("pinned")),
             [](database::Database& db, const std::string& id, bool pinned) -> Result<bool> { return pet::set_memory_pinned(db, id, pinned); });
    reg.sync("pet_memory_clear", args(db()), [](database::Database& db) -> Result<std::int64_t> { return pet::clear_memories(db); });
}

}  // namespace tarnlex::commands
