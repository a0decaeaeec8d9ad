// A rotation: the core picks the next profile, the page checks it when the settings ask for that,
// switches to it and logs what happened with what set it off (the person's "Rotate now", a
// terminal that ran out of quota, or the quota passing the settings' threshold). A profile that
// fails its check or its switch is marked unreachable, so the next pick passes it over.
import { errorText } from '../../app/toasts';
import { invoke, type Reply } from '../../ipc/invoke';
import { withoutKeys } from './model';
import { ws, wsId } from './store';
import type { AgentTool, Ws } from './tools';

type Pick = Reply<'RotationPickResult'>;

export type Rotated = { reason: 'ok'; name: string; from: string | null; to: string } | { reason: Exclude<Pick['reason'], 'ok'>; switchesLastHour: number };

export type RotationTrigger = 'manual' | 'auto' | 'proactive';

export interface RotationAsk {
  trigger: RotationTrigger;
  // The workspace it acts in: the page's own for "Rotate now", a terminal's for the others.
  workspace?: { arg: Ws; id: string };
  // The terminal session that ran out, for the log.
  sessionId?: string | null;
}

export async function rotate(tool: AgentTool, ask: RotationAsk): Promise<Rotated> {
  const where = ask.workspace ?? { arg: ws(), id: wsId() };
  const profiles = withoutKeys(await tool.profiles!.list(where.arg));
  const config = await invoke('get_rotation_config', { workspaceId: where.id, toolId: tool.id });
  const from = profiles.find((p) => p.is_active)?.id ?? null;
  const log = (to: string, outcome: string, detail: string | null) =>
    invoke('log_rotation', { workspaceId: where.id, toolId: tool.id, sessionId: ask.sessionId ?? null, fromProfile: from, toProfile: to, trigger: ask.trigger, outcome, detail });
  let switchesLastHour = 0;
  // Each failed candidate leaves the pool, so there are at most as many rounds as profiles.
  for (let round = 0; round <= profiles.length; round++) {
    const pick = await invoke('pick_next_rotation_profile', { workspaceId: where.id, toolId: tool.id, currentProfileId: from });
    switchesLastHour = pick.switchesLastHour;
    if (pick.reason !== 'ok' || !pick.profileId) return { reason: pick.reason === 'ok' ? 'exhausted' : pick.reason, switchesLastHour };
    const to = pick.profileId;
    // A failed check marks the profile unreachable in the core itself.
    if (config.preflight_check && !(await invoke('preflight_rotation_profile', { profileId: to }))) {
      await log(to, 'preflight_failed', null);
      continue;
    }
    try {
      await tool.profiles!.select(to, where.arg);
    } catch (e) {
      await invoke('mark_profile_unreachable', { profileId: to, reason: errorText(e) });
      await log(to, 'switch_failed', errorText(e));
      continue;
    }
    await log(to, 'switched', null);
    return { reason: 'ok', name: pick.profileName ?? to, from, to };
  }
  return { reason: 'exhausted', switchesLastHour };
}
