#pragma once
// The start-up repairs of logins and tool settings, run once the database and the tool folders
// are known: an old official login backup becomes a profile, half-finished account logins are
// undone, stored logins meet the shared vault, and a few Claude Code settings are made to hold.
// Every step is best effort: a failure is logged and the next step runs. A file that cannot be
// read, or is not a JSON object, is never rewritten.
namespace tarnlex::database {
class Database;
}

namespace tarnlex::accounts {

void repair_logins_at_start(database::Database& db, bool numbered_instance);

}  // namespace tarnlex::accounts
