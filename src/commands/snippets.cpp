// The snippet commands: thin declarations over the data store's snippet operations.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "database/snippets.h"
#include "ipc/registrar.h"

// Record arguments decode through the data store's strict readers; their texts reach the caller.
namespace nlohmann {
// Must stand before record<CreateSnippetInput> is used in the registration below, so that decoding
// picks this reader. A refused record throws DecodeError before the output is assigned.
template <>
struct adl_serializer<tarnlex::database::CreateSnippetInput> : tarnlex::commands::StrictRecord<tarnlex::database::CreateSnippetInput, &tarnlex::database::create_snippet_input_from_json> {};
// Kept apart from the create reader, so the two inputs can differ in the fields they accept. A
// field meant for both has to be added to both readers.
template <>
struct adl_serializer<tarnlex::database::UpdateSnippetInput> : tarnlex::commands::StrictRecord<tarnlex::database::UpdateSnippetInput, &tarnlex::database::update_snippet_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using database::CreateSnippetInput;
using database::UpdateSnippetInput;

void register_snippet_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("list_snippets", args(db()), [](database::Database& db) { return database::list_snippets(db); });
    reg.sync("create_snippet", args(db(), record<CreateSnippetInput>("input", "CreateSnippetInput")),
             [](database::Database& db, const CreateSnippetInput& input) {
                 // The handler names no return type, so the reply takes the type of
                 // create_snippet_command, and changing that function changes what the page
                 // receives.
                 return database::create_snippet_command(db, input);
             });
    reg.sync("update_snippet",
             args(db(), str("id"), record<UpdateSnippetInput>("input", "UpdateSnippetInput")),
             [](database::Database& db, const std::string& id, const UpdateSnippetInput& input) -> Result<void> {
                 // The id is an argument of its own beside the record, so the snippet to change is
                 // named outside the fields to change.
                 return database::update_snippet(db, id, input);
             });
    reg.sync("delete_snippet", args(db(), str("id")),
             [](database::Database& db, const std::string& id) -> Result<void> {
                 return database::delete_snippet(db, id);
             });
    reg.sync("increment_snippet_use", args(db(), str("id")),
             [](database::Database& db, const std::string& id) -> Result<void> {
                 // The caller sends no count, only the id, so a stale number on the page can't
                 // overwrite the stored one.
                 return database::increment_snippet_use(db, id);
             });
}

}  // namespace tarnlex::commands
