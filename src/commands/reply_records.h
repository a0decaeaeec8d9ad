/*
 * Maps a reply's C++ type to a core::RecordType through overload resolution: a caller passes a
 * pointer to the record, and the pointer's type picks the function. A pointer can be formed to a
 * type that is merely declared, so no record's fields are needed here. Each overload sits in its
 * record's own namespace, where argument-dependent lookup finds it from code in other namespaces.
 * The order within a pair matters: a struct is declared first, then named in its overload. The
 * function bodies are linked in separately.
 */
#pragma once
// The records commands answer whose TypeScript type the page's reply types are made from
// (core/record_type.h). Each `record_type` is defined beside the record's field list; declared
// here, where only the command files see it, so the registrar finds it for a command's reply and
// the areas' own headers stay as they are. A record a command newly answers is added here.
#include <string>

#include "core/record_type.h"

namespace tarnlex {

namespace accounts {
// A forward declaration must stand in the same namespace as the definition. If a record were moved
// and this line stayed behind, it would declare a second type that is never completed, and the
// overload below would no longer match the real record.
struct ClaudeAccountInfo;
struct ClaudeAuthStatus;
struct PrepareNewLoginResult;
struct EnsureRemoteOnboardingResult;
// The parameter is a pointer to const, so both ClaudeAccountInfo* and const ClaudeAccountInfo*
// select this overload, while a record passed by value or by reference does not. A bare nullptr
// carries no record type, so it cannot choose between the overloads. An overload that is declared
// here but has no body compiles, and fails at link time once something calls it.
core::RecordType record_type(const ClaudeAccountInfo*);
core::RecordType record_type(const ClaudeAuthStatus*);
core::RecordType record_type(const PrepareNewLoginResult*);
core::RecordType record_type(const EnsureRemoteOnboardingResult*);
}  // namespace accounts

namespace accounts::instance {
// Argument-dependent lookup searches the innermost namespace around a type and does not climb to
// its parent. A record of accounts::instance therefore needs its overload in this block; placed in
// the accounts block above, it would not be found that way for an InstanceChoice pointer.
struct InstanceChoice;
struct InstancePreview;
struct ImportResult;
core::RecordType record_type(const InstanceChoice*);
core::RecordType record_type(const InstancePreview*);
// mcp_servers::pi has an ImportResult as well. The two are unrelated types, and because each has
// its overload in its own namespace, a pointer to one never selects the description of the other.
core::RecordType record_type(const ImportResult*);
}  // namespace accounts::instance

namespace api_config {
struct ApiProfile;
struct CopyCandidate;
struct CopyResult;
struct RotationConfig;
struct RotationProfileMeta;
struct RotationPickResult;
struct RotationLogEntry;
struct ProfileQuotaUsage;
struct TestResult;
// Adding a record takes two lines, the struct and its overload. The overload without the struct
// does not compile, since the name is unknown; the struct without the overload compiles but gives
// lookup nothing to find in this namespace.
core::RecordType record_type(const ApiProfile*);
core::RecordType record_type(const CopyCandidate*);
core::RecordType record_type(const CopyResult*);
core::RecordType record_type(const RotationConfig*);
core::RecordType record_type(const RotationProfileMeta*);
core::RecordType record_type(const RotationPickResult*);
core::RecordType record_type(const RotationLogEntry*);
core::RecordType record_type(const ProfileQuotaUsage*);
core::RecordType record_type(const TestResult*);
}  // namespace api_config

namespace browser {
struct TabMenuPayload;
struct BrowserTab;
struct BrowserTabsDto;
// The overload for this struct is the last one in the block. The distance does not matter: an
// overload may come at any point after its struct, and the order among overloads has no effect on
// which one is chosen.
struct DevicePresetView;
core::RecordType record_type(const TabMenuPayload*);
core::RecordType record_type(const BrowserTab*);
core::RecordType record_type(const BrowserTabsDto*);
struct TabDevice;
struct DeviceOff;
struct DeviceOn;
struct Recording;
struct RecordingCleared;
struct Replay;
core::RecordType record_type(const TabDevice*);
core::RecordType record_type(const DeviceOff*);
core::RecordType record_type(const DeviceOn*);
core::RecordType record_type(const Recording*);
core::RecordType record_type(const RecordingCleared*);
core::RecordType record_type(const Replay*);
core::RecordType record_type(const DevicePresetView*);
}  // namespace browser

namespace claude_settings {
struct ArtifactPolicy;
struct ConnectorsPolicy;
struct BehaviorNotice;
struct GuidanceTarget;
struct GuidanceUpdateNotice;
struct ReplyLanguage;
// Where full definitions are visible, a pointer to a derived struct converts to a pointer to its
// base. So a record that inherits from a listed one and has no overload of its own would quietly
// be described as its base. Give such a record its own overload, which is then the exact match and
// wins.
core::RecordType record_type(const ArtifactPolicy*);
core::RecordType record_type(const ConnectorsPolicy*);
core::RecordType record_type(const BehaviorNotice*);
core::RecordType record_type(const GuidanceTarget*);
core::RecordType record_type(const GuidanceUpdateNotice*);
core::RecordType record_type(const ReplyLanguage*);
}  // namespace claude_settings

namespace codex_config {
struct CodexIdentity;
struct CodexAuthStatus;
struct PrepareCodexLoginResult;
core::RecordType record_type(const CodexIdentity*);
core::RecordType record_type(const CodexAuthStatus*);
core::RecordType record_type(const PrepareCodexLoginResult*);
}  // namespace codex_config

namespace database {
struct DashboardStats;
struct ActivityDay;
struct ToolInstallRecord;
// This record is a template, so the forward declaration has to repeat its parameter list: one type
// parameter, as in the definition. A default argument for Text may be given in just one
// declaration within a translation unit, so it must not be added here if the definition has one.
template <class Text>
struct SessionRecord;
struct Snippet;
core::RecordType record_type(const DashboardStats*);
core::RecordType record_type(const ActivityDay*);
core::RecordType record_type(const ToolInstallRecord*);
// The overload is for the std::string form alone, which is why this header includes <string>.
// Another instantiation, say SessionRecord<std::string_view>, is a separate type whose pointer
// does not convert to this one, so answering it from a command would need a further overload.
core::RecordType record_type(const SessionRecord<std::string>*);
core::RecordType record_type(const Snippet*);
}  // namespace database

namespace diagnostics {
struct PathDiagnostics;
struct DiagnosticReport;
core::RecordType record_type(const PathDiagnostics*);
core::RecordType record_type(const DiagnosticReport*);
}  // namespace diagnostics

namespace files {
// The structs of this namespace come in groups, each followed by its own overloads. Repeating a
// struct declaration is legal C++, so including the area's own header before or after this one
// causes no conflict.
struct ClipboardImage;
core::RecordType record_type(const ClipboardImage*);
struct FileEntry;
struct ProjectCommand;
struct UrlPreview;
core::RecordType record_type(const FileEntry*);
core::RecordType record_type(const ProjectCommand*);
core::RecordType record_type(const UrlPreview*);
struct FileSearchResult;
struct SymbolDefinition;
struct SymbolReference;
struct TextFileHead;
core::RecordType record_type(const FileSearchResult*);
core::RecordType record_type(const SymbolDefinition*);
core::RecordType record_type(const SymbolReference*);
core::RecordType record_type(const TextFileHead*);
}  // namespace files

namespace headless {
struct ChatProcessUsage;
struct ChatStatus;
core::RecordType record_type(const ChatProcessUsage*);
core::RecordType record_type(const ChatStatus*);
}  // namespace headless

namespace headless::codex {
// headless::codex, providers::codex and proxies::codex end in the same word but are three separate
// namespaces. A record belongs in the block with its full path; under the wrong one it would
// compile here as a new, empty-handed type.
struct ApprovalRule;
struct ApprovalSent;
struct AppServerStatus;
core::RecordType record_type(const ApprovalRule*);
core::RecordType record_type(const ApprovalSent*);
core::RecordType record_type(const AppServerStatus*);
}  // namespace headless::codex

namespace git {
struct GitFileChange;
struct GitStatus;
struct GitCommit;
struct GitBranch;
struct GitFileDiff;
struct GitRemote;
struct GitPushPreview;
struct CommitSuggestion;
// Each overload describes a single record. Nothing in this header is declared for a vector or an
// optional of records, so a command that answers a list of GitFileChange has to be resolved
// through its element type by the caller.
core::RecordType record_type(const GitFileChange*);
core::RecordType record_type(const GitStatus*);
core::RecordType record_type(const GitCommit*);
core::RecordType record_type(const GitBranch*);
core::RecordType record_type(const GitFileDiff*);
core::RecordType record_type(const GitRemote*);
core::RecordType record_type(const GitPushPreview*);
core::RecordType record_type(const CommitSuggestion*);
}  // namespace git

namespace integration {
struct AssistantWorkspaceInfo;
struct DisconnectResult;
struct IntegrationResult;
struct IntegrationStatus;
struct RemoteMcpSetup;
struct SidecarInfo;
core::RecordType record_type(const AssistantWorkspaceInfo*);
core::RecordType record_type(const DisconnectResult*);
core::RecordType record_type(const IntegrationResult*);
core::RecordType record_type(const IntegrationStatus*);
core::RecordType record_type(const RemoteMcpSetup*);
core::RecordType record_type(const SidecarInfo*);
}  // namespace integration

namespace mcp_servers {
struct ScopedRow;
// The list commands of the user and project scoped tools convert their rows to this type through
// rows_as, so this is the row shape whose description matters for them. The four row structs are
// distinct types, and switching a command to another one also switches the overload it finds.
struct CamelScopedRow;
struct PlainRow;
struct CamelRow;
core::RecordType record_type(const ScopedRow*);
core::RecordType record_type(const CamelScopedRow*);
core::RecordType record_type(const PlainRow*);
core::RecordType record_type(const CamelRow*);
}  // namespace mcp_servers

namespace mcp_servers::pi {
// The parent namespace's row overloads are not found by argument-dependent lookup for this type,
// so the pair is complete in itself.
struct ImportResult;
core::RecordType record_type(const ImportResult*);
}  // namespace mcp_servers::pi

namespace memory_reclaim {
struct MemoryInfo;
struct CommitStatus;
struct PagefileInfo;
struct ReclaimCandidates;
struct CloseResult;
core::RecordType record_type(const MemoryInfo*);
core::RecordType record_type(const CommitStatus*);
core::RecordType record_type(const PagefileInfo*);
core::RecordType record_type(const ReclaimCandidates*);
core::RecordType record_type(const CloseResult*);
}  // namespace memory_reclaim

namespace mcp_host {
struct McpTokenInfo;
struct CreatedMcpToken;
struct EndpointInfo;
struct SelfCheckReport;
core::RecordType record_type(const McpTokenInfo*);
core::RecordType record_type(const CreatedMcpToken*);
core::RecordType record_type(const EndpointInfo*);
core::RecordType record_type(const SelfCheckReport*);
}  // namespace mcp_host

namespace notification {
struct NotificationConfig;
struct NotificationSendResult;
core::RecordType record_type(const NotificationConfig*);
core::RecordType record_type(const NotificationSendResult*);
}  // namespace notification

namespace pet_pack {
struct PetMemory;
struct PetConfig;
struct LoadedPack;
// The overloads follow a different order from the structs above. When checking that a block is
// complete, match by name and not by position.
core::RecordType record_type(const LoadedPack*);
core::RecordType record_type(const PetMemory*);
core::RecordType record_type(const PetConfig*);
}  // namespace pet_pack

namespace phone {
struct RemoteAuditLog;
struct PairedDevice;
struct RemoteStatus;
struct PairSessionInfo;
struct SecurityAuditReport;
struct LocalAddressEntry;
core::RecordType record_type(const RemoteAuditLog*);
core::RecordType record_type(const PairedDevice*);
core::RecordType record_type(const RemoteStatus*);
core::RecordType record_type(const PairSessionInfo*);
core::RecordType record_type(const SecurityAuditReport*);
core::RecordType record_type(const LocalAddressEntry*);
}  // namespace phone

namespace platform {
struct WebviewRuntimeState;
core::RecordType record_type(const WebviewRuntimeState*);
}  // namespace platform

namespace project_task {
struct ProjectTask;
struct TaskCandidate;
struct ProjectTaskUiState;
struct ArtifactDirResult;
struct TaskRuntimeStatus;
struct MavenProjectInfo;
core::RecordType record_type(const TaskRuntimeStatus*);
core::RecordType record_type(const MavenProjectInfo*);
core::RecordType record_type(const ProjectTask*);
core::RecordType record_type(const TaskCandidate*);
core::RecordType record_type(const ProjectTaskUiState*);
core::RecordType record_type(const ArtifactDirResult*);
}  // namespace project_task

namespace providers {
struct LocalNodeEnv;
struct ProviderCapabilities;
struct ModelInfo;
struct SpawnConfig;
struct TokenUsage;
struct CliSession;
struct CliMessage;
struct ProviderSearchResult;
struct ToolDetectionResult;
struct ToolInfo;
// ssh has a ToolDetection too. Code that can see both namespaces should qualify the name, because
// the overload follows the type actually named, and either one would compile.
struct ToolDetection;
core::RecordType record_type(const LocalNodeEnv*);
core::RecordType record_type(const ProviderCapabilities*);
core::RecordType record_type(const ModelInfo*);
core::RecordType record_type(const SpawnConfig*);
core::RecordType record_type(const TokenUsage*);
core::RecordType record_type(const CliSession*);
core::RecordType record_type(const CliMessage*);
core::RecordType record_type(const ProviderSearchResult*);
core::RecordType record_type(const ToolDetectionResult*);
core::RecordType record_type(const ToolInfo*);
core::RecordType record_type(const ToolDetection*);
}  // namespace providers

namespace providers::codex {
struct CodexRateLimits;
struct CodexEffortCatalog;
struct CodexResumePrecheck;
core::RecordType record_type(const CodexRateLimits*);
core::RecordType record_type(const CodexEffortCatalog*);
core::RecordType record_type(const CodexResumePrecheck*);
}  // namespace providers::codex

namespace proxies {
struct LoginProxy;
core::RecordType record_type(const LoginProxy*);
}  // namespace proxies

namespace proxies::anthropic_chat {
struct ChatProxyStatus;
core::RecordType record_type(const ChatProxyStatus*);
}  // namespace proxies::anthropic_chat

namespace proxies::claude {
struct ClaudeProxyStatus;
struct ReuseStatus;
core::RecordType record_type(const ClaudeProxyStatus*);
core::RecordType record_type(const ReuseStatus*);
}  // namespace proxies::claude

namespace proxies::codex {
struct CodexProxyStatus;
core::RecordType record_type(const CodexProxyStatus*);
}  // namespace proxies::codex

namespace quota_monitor {
struct QuotaToolCapability;
struct MarkExhaustedResult;
struct QuotaAccountView;
core::RecordType record_type(const QuotaToolCapability*);
core::RecordType record_type(const MarkExhaustedResult*);
core::RecordType record_type(const QuotaAccountView*);
}  // namespace quota_monitor

namespace quotas {
// Struct and overload alternate here, which is as valid as grouping them: each name is known by
// the time its overload uses it.
struct TokenStatsOverview;
core::RecordType record_type(const TokenStatsOverview*);
struct LiveSessionUsage;
core::RecordType record_type(const LiveSessionUsage*);
}  // namespace quotas

namespace remote {
struct RemoteHost;
struct Workspace;
struct RemoteDirListing;
core::RecordType record_type(const RemoteHost*);
core::RecordType record_type(const Workspace*);
core::RecordType record_type(const RemoteDirListing*);
}  // namespace remote

namespace sessions {
struct SessionCheckpoint;
struct ProjectMemory;
struct RecentProject;
struct FolderExport;
struct SessionsImport;
core::RecordType record_type(const FolderExport*);
core::RecordType record_type(const SessionsImport*);
// This declaration comes after some overloads of the same block, so the overload for
// ImportedSessions has to stay below this line. Moved up beside the one for SessionsImport, a
// different type with a similar name, it would not compile.
struct ImportedSessions;
struct Discovery;
core::RecordType record_type(const Discovery*);
core::RecordType record_type(const SessionCheckpoint*);
core::RecordType record_type(const ProjectMemory*);
core::RecordType record_type(const RecentProject*);
core::RecordType record_type(const ImportedSessions*);
}  // namespace sessions

namespace ssh {
struct RemoteEnvReport;
struct ToolDetection;
core::RecordType record_type(const RemoteEnvReport*);
core::RecordType record_type(const ToolDetection*);
namespace sftp {
// The one record of the sftp commands listed here. Starting an upload or a download answers plain
// transfer ids and cancelling answers nothing, so those need no overload.
struct Listing;
core::RecordType record_type(const Listing*);
}  // namespace sftp
}  // namespace ssh

namespace statusline {
struct RuntimeModelState;
struct StatusLineStatus;
core::RecordType record_type(const RuntimeModelState*);
core::RecordType record_type(const StatusLineStatus*);
}  // namespace statusline

namespace sync {
struct SyncScope;
struct SyncManifest;
struct SyncExportData;
struct SyncImportResult;
struct SyncPreview;
struct WebDavSyncInfo;
core::RecordType record_type(const SyncScope*);
core::RecordType record_type(const SyncManifest*);
core::RecordType record_type(const SyncExportData*);
core::RecordType record_type(const SyncImportResult*);
core::RecordType record_type(const SyncPreview*);
core::RecordType record_type(const WebDavSyncInfo*);
}  // namespace sync

namespace tool_config {
// This record lives in tool_config itself, while the tools' own status records live in the child
// namespaces below. Its overload must stay at this level with it.
struct PrepareLogin;
core::RecordType record_type(const PrepareLogin*);
}  // namespace tool_config

namespace tool_config::antigravity {
// AuthStatus is declared once in each of six tool namespaces, and AccountInfo in three of them.
// They share a name and nothing else as far as the compiler knows: tool_config::grok::AuthStatus*
// never converts to tool_config::antigravity::AuthStatus*. Copying a block for another tool
// therefore needs both the struct and the overload under the new namespace.
struct AuthStatus;
struct AccountInfo;
core::RecordType record_type(const AuthStatus*);
core::RecordType record_type(const AccountInfo*);
}  // namespace tool_config::antigravity

namespace tool_config::gemini_cli {
// No AccountInfo is declared for this tool, so one borrowed from a sibling block would not resolve
// here without its qualified name.
struct AuthStatus;
core::RecordType record_type(const AuthStatus*);
}  // namespace tool_config::gemini_cli

namespace tool_config::grok {
struct AuthStatus;
struct AccountInfo;
core::RecordType record_type(const AuthStatus*);
core::RecordType record_type(const AccountInfo*);
}  // namespace tool_config::grok

namespace tool_config::kimi_code {
struct AuthStatus;
struct AccountInfo;
core::RecordType record_type(const AuthStatus*);
core::RecordType record_type(const AccountInfo*);
}  // namespace tool_config::kimi_code

namespace tool_config::opencode {
struct AuthStatus;
core::RecordType record_type(const AuthStatus*);
}  // namespace tool_config::opencode

namespace tool_config::pi {
struct AuthStatus;
struct CrossImportCandidate;
struct CrossImportResult;
core::RecordType record_type(const AuthStatus*);
core::RecordType record_type(const CrossImportCandidate*);
core::RecordType record_type(const CrossImportResult*);
}  // namespace tool_config::pi

namespace transcripts {
struct TranscriptOutline;
struct SessionMessage;
struct ChatHistoryMessage;
core::RecordType record_type(const TranscriptOutline*);
core::RecordType record_type(const SessionMessage*);
core::RecordType record_type(const ChatHistoryMessage*);
}  // namespace transcripts

namespace transcripts::claude_session_analysis {
// A record listed like this must be a namespace-level struct. C++ has no forward declaration for a
// struct nested inside another class, so such a record would have to be moved out before it could
// be added.
struct SessionSummary;
struct SessionFileChanges;
struct SearchResult;
core::RecordType record_type(const SessionSummary*);
core::RecordType record_type(const SessionFileChanges*);
core::RecordType record_type(const SearchResult*);
}  // namespace transcripts::claude_session_analysis

namespace transcripts::claude_session_export {
struct ExportFullResult;
core::RecordType record_type(const ExportFullResult*);
}  // namespace transcripts::claude_session_export

namespace updater {
struct UpdateSource;
struct SourceProbe;
struct DlSnapshot;
// The description is returned by value, so a caller holds its own RecordType object and not a
// reference into the record's area.
core::RecordType record_type(const DlSnapshot*);
core::RecordType record_type(const UpdateSource*);
core::RecordType record_type(const SourceProbe*);
}  // namespace updater

namespace voice {
// These names must stay structs or classes at their definitions. If one became a using alias or an
// enum, its declaration here would clash with it wherever both are visible.
struct AsrConfig;
struct VoiceHistory;
struct VoicePolishConfig;
struct VoiceSkill;
struct VoiceShortcutConfig;
struct SuggestionConfig;
struct Transcription;
core::RecordType record_type(const VoiceSkill*);
core::RecordType record_type(const VoiceShortcutConfig*);
core::RecordType record_type(const SuggestionConfig*);
core::RecordType record_type(const AsrConfig*);
core::RecordType record_type(const VoiceHistory*);
core::RecordType record_type(const VoicePolishConfig*);
core::RecordType record_type(const Transcription*);
}  // namespace voice

}  // namespace tarnlex
