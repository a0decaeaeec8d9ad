// Git commands for the chosen workspace: this machine's git, or on a remote host the core's
// twins of the same commands. A command without a twin on hosts is refused here.
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import type { CommandArgs, CommandName } from '../../ipc/commands.gen';
import { currentBridge } from '../../ipc/invoke';
import { gitCall, hostOf } from './on-host';

// The host of the chosen workspace, else null.
export const gitHost = (): string | null => hostOf(workspace.value);

// The local command's arguments are checked here, and the twin's in ON_HOST: the same ones plus the host.
export function git<T = unknown, N extends CommandName = CommandName>(command: N, args: CommandArgs[N]): Promise<T> {
  const call = gitCall(command, args, workspace.value);
  if (!call) return Promise.reject(new Error(t('git.notOnHost')));
  return currentBridge().invoke<T>(call[0], call[1]);
}
