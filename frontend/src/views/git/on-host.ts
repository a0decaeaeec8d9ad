// Which git commands have a twin on remote hosts (same arguments plus the host, same records),
// and the call to send for a workspace: this machine's command, or its twin with the host.
import type { CommandArgs, CommandName } from '../../ipc/commands.gen';
import type { CommandReplies } from '../../ipc/replies.gen';

// A twin's arguments are exactly the local command's plus the host and its answer is the local
// command's; each pair below is checked against that, so a twin that drifts from its local command
// fails the type check. The pairs are checked one by one: a lookup of every command's possible
// twins among all commands would cost the check seconds.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type AnswerOf<N extends CommandName> = N extends keyof CommandReplies ? CommandReplies[N] : 'untyped';
type Twin<L, R> = L extends CommandName
  ? R extends CommandName
    ? Same<CommandArgs[R], CommandArgs[L] & { hostId: string }> extends true
      ? Same<AnswerOf<R>, AnswerOf<L>> extends true
        ? R
        : never
      : never
    : never
  : never;

const TWINS = {
  get_git_status: 'remote_git_status',
  get_git_log: 'remote_git_log',
  get_git_diff: 'remote_git_diff',
  list_git_branches: 'remote_git_branches',
  git_stage_files: 'remote_git_stage',
  git_unstage_files: 'remote_git_unstage',
  git_apply_patch: 'remote_git_apply_patch',
  git_commit: 'remote_git_commit',
  git_file_at_head: 'remote_git_file_at_head',
  git_file_at_rev: 'remote_git_file_at_rev',
  git_push: 'remote_git_push',
  git_current_branch: 'remote_git_current_branch',
  git_checkout_branch: 'remote_git_checkout',
  git_create_branch: 'remote_git_create_branch',
  git_delete_branch: 'remote_git_delete_branch',
  git_rename_branch: 'remote_git_rename_branch',
  git_fetch: 'remote_git_fetch',
  git_pull: 'remote_git_pull',
  git_list_remotes: 'remote_git_remotes',
  git_push_preview: 'remote_git_push_preview',
  git_discard_files: 'remote_git_discard',
  git_commit_files: 'remote_git_commit_files',
  git_commit_file_diff: 'remote_git_commit_file_diff',
  git_add_remote: 'remote_git_add_remote',
  git_remove_remote: 'remote_git_remove_remote',
  git_rename_remote: 'remote_git_rename_remote',
  git_set_remote_url: 'remote_git_set_remote_url',
  git_set_branch_upstream: 'remote_git_set_branch_upstream',
  read_project_text_file: 'remote_read_project_text_file',
} as const;
const checkedTwins: { readonly [L in keyof typeof TWINS]: Twin<L, (typeof TWINS)[L]> } = TWINS;
export const ON_HOST: Partial<Record<CommandName, CommandName>> = checkedTwins;

// The host of a workspace id ("remote:<host>"), else null ("local", or "remote:" alone).
export function hostOf(workspaceId: string): string | null {
  return workspaceId.startsWith('remote:') && workspaceId.length > 'remote:'.length ? workspaceId.slice('remote:'.length) : null;
}

// A command as sent: its name and its arguments.
export type GitCall = [CommandName, Record<string, unknown>];

// The command and arguments for the workspace, or null when the command has no twin on hosts.
export function gitCall<N extends CommandName>(command: N, args: CommandArgs[N], workspaceId: string): GitCall | null {
  const host = hostOf(workspaceId);
  // Widened once here: a tuple of the generic command and its arguments is checked against every
  // command's arguments.
  const sent: Record<string, unknown> = args;
  if (!host) return [command, sent];
  const twin: CommandName | undefined = ON_HOST[command];
  return twin ? [twin, { hostId: host, ...sent }] : null;
}
