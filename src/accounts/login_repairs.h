#pragma once
// The start-up repairs of logins and tool settings, run once the database and the tool folders
// are known: an old official login backup becomes a profile, half-finished account logins are
// undone and stored logins meet the shared vault. Every step is best effort: a failure is logged
// and the next step runs.
namespace tarnlex::database {
class Database;
}

namespace tarnlex::accounts {

void repair_logins_at_start(database::Database& db, bool numbered_instance);

}  // namespace tarnlex::accounts
