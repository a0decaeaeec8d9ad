/*
 * Gives each git record its JSON form and its type description, both through the generic helpers
 * in core, which work from the field lists in records.h. A new field therefore goes into the
 * struct and its fields_of, with no change here.
 */
#include "git/records.h"

#include "core/record_type_of.h"

namespace tarnlex::git {

nlohmann::ordered_json to_json(const GitFileChange& v) { return core::record_json(v); }
// The pointer only selects the overload and is never read, so a null one of the right type will
// do. The string is the name the type is described under.
core::RecordType record_type(const GitFileChange*) { return core::record_type_of<GitFileChange>("GitFileChange"); }
nlohmann::ordered_json to_json(const GitStatus& v) { return core::record_json(v); }
core::RecordType record_type(const GitStatus*) { return core::record_type_of<GitStatus>("GitStatus"); }
nlohmann::ordered_json to_json(const GitCommit& v) { return core::record_json(v); }
core::RecordType record_type(const GitCommit*) { return core::record_type_of<GitCommit>("GitCommit"); }
nlohmann::ordered_json to_json(const GitBranch& v) { return core::record_json(v); }
core::RecordType record_type(const GitBranch*) { return core::record_type_of<GitBranch>("GitBranch"); }
nlohmann::ordered_json to_json(const GitFileDiff& v) { return core::record_json(v); }
core::RecordType record_type(const GitFileDiff*) { return core::record_type_of<GitFileDiff>("GitFileDiff"); }
nlohmann::ordered_json to_json(const GitRemote& v) { return core::record_json(v); }
core::RecordType record_type(const GitRemote*) { return core::record_type_of<GitRemote>("GitRemote"); }
// The commits and files inside are records themselves, with their own conversions above.
nlohmann::ordered_json to_json(const GitPushPreview& v) { return core::record_json(v); }
core::RecordType record_type(const GitPushPreview*) { return core::record_type_of<GitPushPreview>("GitPushPreview"); }

}  // namespace tarnlex::git
