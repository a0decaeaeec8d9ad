// The provider session commands: each looks the provider up, runs one of its session operations
// on the blocking pool and answers its result. The listing, title and existence commands answer
// a remote workspace from the host's tool stores, through scripts over the SSH pool.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "remote/provider_sessions.h"
#include "ssh/pool.h"
#include "transcripts/open_transcripts.h"
#include "workspace/remote_path.h"

namespace tarnlex::commands {
namespace {

using providers::ProviderRegistry;
using transcripts::OpenTranscripts;
using OptStr = std::optional<std::string>;

// The host of "remote:<host>"; "remote:" alone is the local machine.
std::optional<std::string> provider_workspace_host(const OptStr& workspace_id) {
    // With no workspace id there is nothing to parse and the result is empty. "remote:devbox"
    // gives "devbox".
    auto host = workspace_id ? workspace::remote_host_id(*workspace_id) : std::nullopt;
    // An empty host is turned into no host here, so callers need only one test to choose between
    // remote and local.
    return host && !host->empty() ? host : std::nullopt;
}

}  // namespace

// The handlers that use TRY return early with the error when a step fails. They therefore spell
// out their return type, as the error and the final value could not be deduced as one type.
// Handlers that work on an open transcript have no provider to look up and take only its handle.
void register_provider_session_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    // The optional inside the Result keeps two answers apart: a failed lookup is an error, while
    // an empty optional is a successful call without a session reference.
    reg.async("detect_latest_provider_session",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& project) -> Result<OptStr> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::detect_latest_provider_session(*provider, project);
              });
    reg.async("check_provider_session_exists",
              args(shared<ProviderRegistry>("registry"), shared<SshConnectionPool>("pool"), str("providerId"),
                   str("sessionRef"), str("projectPath"), opt_str("workspaceId")),
              [](ProviderRegistry& registry, SshConnectionPool& pool, const std::string& id, const std::string& ref,
                 const std::string& project, const OptStr& workspace) -> Result<bool> {
                  // The remote test comes before the registry lookup, so a remote workspace is
                  // answered without needing a local provider for this id. The id is passed on as
                  // plain text, and the host is paired with the shared pool for this one call.
                  if (auto host = provider_workspace_host(workspace)) return remote::remote_session_exists({pool, *host}, id, ref, project);
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::provider_session_exists(*provider, ref, project);
              });
    // No workspace id is accepted, so this check runs against the local provider even when the
    // page shows a remote workspace. The same holds for the clone, read, count, export and search
    // commands.
    reg.async("check_provider_session_state",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<std::string> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::check_provider_session_state(*provider, ref, project);
              });
    // As with detection, the reference in the answer is optional, so callers must handle a
    // successful reply that holds none.
    reg.async("clone_provider_session",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<OptStr> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::clone_provider_session(*provider, ref, project);
              });
    reg.async("list_provider_sessions",
              args(shared<ProviderRegistry>("registry"), shared<SshConnectionPool>("pool"), str("providerId"),
                   str("projectPath"), opt_str("workspaceId")),
              [](ProviderRegistry& registry, SshConnectionPool& pool, const std::string& id, const std::string& project,
                 const OptStr& workspace) -> Result<std::vector<providers::CliSession>> {
                  // Same order as in the existence check: with a host the remote listing is
                  // returned at once, and the local provider is neither looked up nor merged in.
                  if (auto host = provider_workspace_host(workspace)) return remote::remote_sessions({pool, *host}, id, project);
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::provider_sessions(*provider, project);
              });
    reg.async("read_provider_messages",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<std::vector<providers::CliMessage>> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::read_provider_messages(*provider, ref, project);
              });
    // Reads the whole session through the provider, converts each message to the transcript form
    // and hands the list to OpenTranscripts. The reply is an outline, and the page, find, locate
    // and close commands then work by handle without going back to the provider.
    reg.async("open_provider_transcript",
              args(shared<ProviderRegistry>("registry"), shared<OpenTranscripts>("transcripts"), str("providerId"),
                   str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, OpenTranscripts& open, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<transcripts::TranscriptOutline> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  std::vector<transcripts::ChatHistoryMessage> messages;
                  // A failed read leaves before anything is opened, so no transcript is left
                  // behind to close. The loop variable is a non-const reference so that the three
                  // strings of each message can be moved out; the source list is not used again.
                  for (auto& m : TRY(providers::read_provider_messages(*provider, ref, project)))
                      messages.push_back(transcripts::chat_message_of_text(std::move(m.role), std::move(m.timestamp), std::move(m.content)));
                  return open.open(std::move(messages));
              });
    // The provider and session are not named again here; the handle alone selects the transcript.
    // offset and limit share a type, so their order must be kept in all three places.
    reg.async("read_transcript_page",
              args(shared<OpenTranscripts>("transcripts"), u64("handle"), usize("offset"), usize("limit")),
              [](OpenTranscripts& open, std::uint64_t handle, std::size_t offset, std::size_t limit) {
                  return open.page(handle, offset, limit);
              });
    reg.async("find_in_transcript", args(shared<OpenTranscripts>("transcripts"), u64("handle"), str("query")),
              [](OpenTranscripts& open, std::uint64_t handle, const std::string& query) { return open.find(handle, query); });
    // The caller sends the prompt's text rather than a position, and the position is looked up
    // within the transcript behind the handle.
    reg.async("locate_transcript_prompt", args(shared<OpenTranscripts>("transcripts"), u64("handle"), str("prompt")),
              [](OpenTranscripts& open, std::uint64_t handle, const std::string& prompt) {
                  return open.prompt_index(handle, prompt);
              });
    // Ends the use of a handle from open_provider_transcript. It is the one command here
    // registered with sync, and it answers no value.
    reg.sync("close_transcript", args(shared<OpenTranscripts>("transcripts"), u64("handle")),
             [](OpenTranscripts& open, std::uint64_t handle) { open.close(handle); });
    // Gives the count alone, so a caller that needs just the number does not have to receive the
    // messages that read_provider_messages returns.
    reg.async("count_provider_messages",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<std::uint64_t> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::count_provider_messages(*provider, ref, project);
              });
    reg.async("get_provider_session_title",
              args(shared<ProviderRegistry>("registry"), shared<SshConnectionPool>("pool"), str("providerId"),
                   str("sessionRef"), str("projectPath"), opt_str("workspaceId")),
              [](ProviderRegistry& registry, SshConnectionPool& pool, const std::string& id, const std::string& ref,
                 const std::string& project, const OptStr& workspace) -> Result<OptStr> {
                  // The title of a remote session comes from its host. The Result wraps an
                  // optional, so a session without a title need not be reported as an error.
                  if (auto host = provider_workspace_host(workspace)) return remote::remote_session_title({pool, *host}, id, ref, project);
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::provider_session_title(*provider, ref, project);
              });
    reg.async("export_provider_markdown",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref,
                 const std::string& project) -> Result<std::string> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::export_provider_markdown(*provider, ref, project);
              });
    // Takes the session title from the caller in addition to what export_provider_markdown needs,
    // so the title is not looked up here.
    reg.async("export_provider_markdown_temp",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath"),
                   str("sessionTitle")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref, const std::string& project,
                 const std::string& title) -> Result<std::string> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::export_provider_markdown_temp(*provider, ref, project, title);
              });
    // The caller chooses the destination and the reply carries no value, only success or an error.
    // Five strings stand in a row, so a swap such as title for savePath would compile; keep the
    // order the same in args(), the handler and the call.
    reg.async("export_provider_html",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("sessionRef"), str("projectPath"),
                   str("sessionTitle"), str("savePath")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& ref, const std::string& project,
                 const std::string& title, const std::string& save_path) -> Result<void> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::export_provider_html(*provider, ref, project, title, save_path);
              });
    // There is no project path, so the command itself does not narrow the search to one project.
    // An absent maxResults is passed on as empty, which leaves the choice of a limit to
    // search_provider_sessions.
    reg.async("search_provider_sessions",
              args(shared<ProviderRegistry>("registry"), str("providerId"), str("query"), opt_usize("maxResults")),
              [](ProviderRegistry& registry, const std::string& id, const std::string& query,
                 std::optional<std::size_t> max_results) -> Result<std::vector<providers::ProviderSearchResult>> {
                  auto provider = TRY(providers::lookup_provider(registry, id));
                  return providers::search_provider_sessions(*provider, query, max_results);
              });
}

}  // namespace tarnlex::commands
