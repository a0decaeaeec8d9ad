/*
 * Finds sessions that command-line tools keep on this machine and adds chosen ones as rows of the
 * sessions table. Discovery loads the rows already bound to a tool session, lets a scanner search
 * the known project paths, and gives each session found a status that says whether it can be
 * imported. The import loads the bound rows again, so it does not depend on an earlier discovery
 * still being current. Both identify a session by the pair of provider id and tool session id,
 * since an id alone need not be unique across tools.
 */
#include "sessions/external_sessions.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/local_time.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/live_sessions.h"
#include "providers/text_helpers.h"
#include "sessions/session_edits.h"

namespace tarnlex::sessions {

namespace {

using nlohmann::ordered_json;

// Carries the id and title of the row already bound, so the answer can point at it; the reason is
// left for unsupported candidates.
CandidateStatus known_status(const KnownSession& row) {
    return {row.trashed ? CandidateKind::in_trash : CandidateKind::exists, row.id, row.title, std::nullopt};
}

CandidateStatus unsupported(const char* reason) { return {CandidateKind::unsupported, std::nullopt, std::nullopt, reason}; }

std::string now_local_text() {
    return core::local_now_text("%Y-%m-%d %H:%M:%S");
}

}  // namespace

// Trashed rows are included on purpose of both users: discovery reports them as in_trash, and the
// import skips them. A row with a null workspace counts as 'local'. The guard is declared before
// the statement, so the statement is destroyed while the connection is still locked.
Result<std::vector<BoundSession>> list_bound_sessions(database::Database& db, const std::string& workspace_id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(
        "SELECT provider_id, claude_session_id, id, title, deleted_at IS NOT NULL FROM sessions WHERE "
        "COALESCE(workspace_id, 'local') = ?1 AND claude_session_id IS NOT NULL AND claude_session_id != ''"));
    TRY(stmt.bind(1, workspace_id));
    std::vector<BoundSession> out;
    while (TRY(stmt.step()))
        out.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_text(1)), TRY(stmt.get_text(2)), TRY(stmt.get_text(3)),
                       TRY(stmt.get_bool(4))});
    return out;
}

// Several rows may share one tool session. A live row beats a trashed one whatever their order:
// trashed A then live B gives B, and live B then trashed A keeps B. Among live rows the first
// stays.
KnownLookup known_lookup(const std::vector<BoundSession>& rows) {
    KnownLookup out;
    for (const auto& row : rows) {
        auto [it, inserted] = out.try_emplace({row.provider_id, row.cli_session_id}, KnownSession{row.id, row.title, row.trashed});
        if (!inserted && it->second.trashed) it->second = {row.id, row.title, row.trashed};
    }
    return out;
}

// Recent projects come first, then paths seen only on live sessions. Duplicates are dropped by
// exact text, so "/a" and "/a/" would both be kept.
Result<std::vector<std::string>> known_project_paths(database::Database& db, const std::string& workspace_id) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& path) {
        if (seen.insert(path).second) out.push_back(path);
    };
    for (const auto& p : TRY(list_recent_projects(db, workspace_id))) add(p.path);
    for (const auto& s : TRY(database::list_live_sessions(db)))
        if (s.project_path) add(*s.project_path);
    return out;
}

ordered_json to_json(const Discovery& d) { return core::record_json(d); }
core::RecordType record_type(const Discovery*) { return core::record_type_of<Discovery>("Discovery"); }

// Appends to out, so results of several tools can share one list. The checks run in order: a known
// session is reported as such even if its folder is blank or it is an older Gemini chat. Whatever
// passes them all keeps the default status.
void classify_candidates(const std::string& provider_id, const std::vector<providers::CliSession>& found,
                         const KnownLookup& known, std::vector<ExternalCandidate>& out) {
    // Gemini resumes only the newest chat of a project folder: the older ones cannot be imported.
    std::map<std::string, const providers::CliSession*> newest;
    if (provider_id == core::kGemini) {
        for (const auto& s : found) {
            // Paths are compared in normalised form, here and in the lookup below; using different
            // forms would make the lookup miss.
            const std::string key = providers::normalize_project_path(s.project_path);
            if (key.empty()) continue;
            auto [it, inserted] = newest.try_emplace(key, &s);
            // Strictly newer is required, so on equal times the chat found first stays. The map
            // holds pointers into found, which is not changed here.
            if (!inserted && s.updated_at > it->second->updated_at) it->second = &s;
        }
    }
    std::set<std::string> seen;
    for (const auto& s : found) {
        // Blank ids are dropped, and of repeated ids the first one found is kept.
        if (core::trim(s.id).empty() || !seen.insert(s.id).second) continue;
        ExternalCandidate c{{provider_id, s.id, s.project_path, s.title, s.created_at, s.updated_at}, s.message_count, s.file_path, {}};
        if (auto hit = known.find({provider_id, s.id}); hit != known.end()) {
            c.status = known_status(hit->second);
        } else if (core::trim(s.project_path).empty()) {
            c.status = unsupported("unknown_project_dir");
        } else if (auto n = newest.find(providers::normalize_project_path(s.project_path));
                   provider_id == core::kGemini && n != newest.end() && n->second->id != s.id) {
            // With chats a and b in one folder and b updated later, newest holds b: a gets this
            // status, while b passes.
            c.status = unsupported("gemini_not_latest");
        }
        out.push_back(std::move(c));
    }
}

// A tool whose scan fails is listed with count 0 and its error text, and the others still
// contribute. Only a failed database read ends the discovery.
Result<Discovery> discovery_result(database::Database& db, const std::string& workspace, const ToolScanner& scan) {
    const KnownLookup known = known_lookup(TRY(list_bound_sessions(db, workspace)));
    Discovery out;
    for (auto& [id, found] : scan(TRY(known_project_paths(db, workspace)))) {
        if (!found) {
            out.providers.push_back({id, 0, found.error()});
            continue;
        }
        // The raw number found, which can exceed the candidates listed because classify_candidates
        // drops blank and repeated ids.
        out.providers.push_back({id, found->size(), std::nullopt});
        classify_candidates(id, *found, known, out.candidates);
    }
    // Newest first across all tools; the stable sort keeps scan order among equal times.
    std::stable_sort(out.candidates.begin(), out.candidates.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return out;
}

// Supplies the scanner for discovery_result: providers are asked in registry order, and a given
// provider_id narrows the scan to that one. An id that matches no provider gives an empty result,
// not an error.
Result<Discovery> discover_local_sessions(database::Database& db, const providers::ProviderRegistry& registry,
                                             const std::optional<std::string>& provider_id) {
    return discovery_result(db, "local", [&](const std::vector<std::string>& paths) {
        ToolScanResults out;
        for (const auto& provider : registry.ordered_providers()) {
            const std::string id = provider->id();
            if (provider_id && *provider_id != id) continue;
            auto found = provider->discover_sessions(paths);
            if (found) out.emplace_back(id, std::move(*found));
            else out.emplace_back(id, std::unexpected(found.error().display()));
        }
        return out;
    });
}

constexpr std::string_view record_name(const ImportExternalItem*) { return "ImportExternalItem"; }

Result<ImportExternalItem> import_external_item_from_json(const nlohmann::json& value) {
    return core::read_record<ImportExternalItem>(value, {.sequence = true});
}

ordered_json to_json(const ImportedSessions& r) { return core::record_json(r); }
core::RecordType record_type(const ImportedSessions*) { return core::record_type_of<ImportedSessions>("ImportedSessions"); }

// Each item ends in exactly one of added, skipped or failed, and a bad item does not stop the
// rest. Only failing to load the bound rows rejects the call.
Result<ImportedSessions> import_external_sessions(database::Database& db, const std::vector<ImportExternalItem>& items,
                                              const std::optional<std::string>& color,
                                              const std::optional<std::string>& workspace_id) {
    const std::string workspace = workspace_id.value_or("local");
    // A colour is the person's mark; without one the row has none (a green one would read as running).
    const std::optional<std::string> colour = color && !color->empty() ? color : std::nullopt;
    // Starts with the pairs already in the workspace and grows with the items handled, so a pair
    // listed twice in one call is added once and skipped once.
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& row : TRY(list_bound_sessions(db, workspace))) known.emplace(row.provider_id, row.cli_session_id);
    ImportedSessions out;
    for (const auto& item : items) {
        // Checked before the pair is entered in known, so an incomplete item does not block a
        // complete one with the same ids.
        if (core::trim(item.cli_session_id).empty() || core::trim(item.project_path).empty()) {
            out.failed.push_back(core::say("sessions.import_incomplete", "{tool}:{id}: 缺少会话 ID 或项目路径", {item.provider_id, item.cli_session_id}));
            continue;
        }
        if (!known.emplace(item.provider_id, item.cli_session_id).second) {
            ++out.skipped;
            continue;
        }
        const std::string title = item.title && !core::trim(*item.title).empty() ? core::trim(*item.title) : "新会话";
        const std::string now = now_local_text();
        const std::string created = core::trim(item.created_at).empty() ? now : item.created_at;
        // Falls back to the creation time, which itself falls back to now: with only a creation
        // time both columns hold it, and with neither both hold the same now.
        const std::string updated = core::trim(item.updated_at).empty() ? created : item.updated_at;
        // The lambda gives TRY its own function to return from, so a failed id, lock or insert
        // becomes one line in failed instead of ending the import. The lock is also released after
        // each row.
        auto inserted = [&]() -> Result<std::string> {
            const std::string id = TRY(core::new_uuid_v4());
            auto guard = TRY(database::lock_conn(db.main()));
            TRY(guard->execute(
                "INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, provider_id, cli_args, "
                "has_memory, model, workspace_id, title_source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                "'closed', ?5, ?6, '', 0, '', ?7, 'cli', ?8, ?9)",
                id, title, item.project_path, item.cli_session_id, colour, item.provider_id, workspace, created,
                updated));
            return id;
        }();
        if (!inserted) {
            out.failed.push_back(fmt::format("{}:{}: {}", item.provider_id, item.cli_session_id, inserted.error().display()));
            continue;
        }
        ++out.added;
        out.imported_ids.push_back(*inserted);
    }
    return out;
}

}  // namespace tarnlex::sessions
