// Git commands for the chosen workspace: this machine's git, or on a remote host the core's
// twins of the same commands. A command without a twin on hosts is refused here.
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import type { CommandArgs, CommandName } from '../../ipc/commands.gen';
import { currentBridge, type ReplyOf, type TypedCommand } from '../../ipc/invoke';
import { gitCall, hostOf } from './on-host';

// The host of the chosen workspace, else null.
export const gitHost = (): string | null => hostOf(workspace.value);

// The local command's arguments and answer are checked here, and the twin's in ON_HOST: the same
// arguments plus the host, the same answer.
export function git<N extends TypedCommand & CommandName>(command: N, args: CommandArgs[N]): Promise<ReplyOf<N>> {
  const call = gitCall(command, args, workspace.value);
  if (!call) return Promise.reject(new Error(t('git.notOnHost')));
  return currentBridge().invoke<ReplyOf<N>>(call[0], call[1]);
}
