// Rotation without a person, for agent terminals on this machine. A terminal whose screen says the
// tool ran out of quota moves to the next profile and goes on there: its session resumed when the
// tool's session id is known, the tool started again otherwise, then the stored resume prompt
// typed. With "Switch before the quota runs out" the active profile is left as soon as the quota
// monitor's use of it passes the threshold. Each rotation is logged with its trigger ("auto",
// "proactive"), and the tabs say what happened.
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { quotaSpent } from '../terminals/agent-runtime';
import { tabNotice } from '../terminals/tab-notices';
import type { Tab } from '../terminals/tabs';
import { terminals } from '../terminals/terminals';
import type { Rotated } from './rotate';
import { rotate } from './rotate';
import { AGENT_TOOLS, type AgentTool } from './tools';

const LOCAL = { arg: null, id: 'local' };
// Quiet this long after output before the screen is read: the limit line is the tool's last word.
const QUIET_MS = 1500;
// A restarted tool is taken as ready for the prompt once its output has been still this long.
const READY_QUIET_MS = 2000;
const READY_LIMIT_MS = 60_000;
// How often the active profiles' quota is held against the threshold, while agent terminals run:
// a look is a few reads of the local database per tool, and with a minute between looks a session
// ran on past the threshold for up to a minute after the quota monitor's snapshot showed it.
const QUOTA_LOOK_MS = 10_000;

// The profile each agent tab started on (by session id): a tab left on a profile its tool has
// since moved away from (another tab's rotation, a proactive one) only moves over.
const startedOn = new Map<string, string | null>();
// The limit line a session was moved for, so one message sets off one move.
const handled = new Map<string, string>();
const moving = new Set<string>();
const lastOutput = new Map<string, number>();
const quietTimers = new Map<string, ReturnType<typeof setTimeout>>();
// Profiles a proactive rotation could not leave, so the next look does not try again at once.
const proactiveTried = new Set<string>();

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function toolOf(tab: Tab): AgentTool | null {
  if (tab.origin?.kind !== 'agent') return null;
  const id = tab.origin.toolId;
  return AGENT_TOOLS.find((x) => x.id === id && !!x.profiles) ?? null;
}

async function activeProfile(tool: AgentTool): Promise<{ id: string; name: string } | null> {
  const active = (await tool.profiles!.list(LOCAL.arg)).find((p) => p.is_active);
  return active ? { id: active.id, name: active.name } : null;
}

function notRotated(r: Exclude<Rotated, { reason: 'ok' }>): string {
  if (r.reason === 'throttled') return t('agents.rotation.throttled', { count: r.switchesLastHour });
  return t(r.reason === 'disabled' ? 'agents.rotation.disabled' : 'agents.rotation.exhausted');
}

async function whenReady(tab: Tab, since: number): Promise<boolean> {
  for (const end = since + READY_LIMIT_MS; Date.now() < end; await sleep(250)) {
    const seen = lastOutput.get(tab.sessionId) ?? 0;
    if (seen > since && Date.now() - seen >= READY_QUIET_MS) return true;
  }
  return false;
}

// The tab's tool started again on the profile active now, resuming its session when the record
// names the tool's id for it, and told to carry on.
async function moveOver(tab: Tab, resumePrompt: string): Promise<void> {
  if (tab.origin?.kind !== 'agent') return;
  const record = (await invoke('list_sessions')).find((s) => s.id === tab.sessionId);
  const cliId = record?.claude_session_id;
  if (cliId) tab.origin = { ...tab.origin, opts: { ...tab.origin.opts, mode: 'resume', resume_session_id: cliId, initial_prompt: null } };
  const since = Date.now();
  await terminals.restart(tab.key);
  if (!(await whenReady(tab, since))) return;
  const prompt = resumePrompt.trim() || (await invoke('get_default_resume_prompt'));
  await terminals.write(tab.key, prompt);
  // Apart from the text, so a tool that takes a burst of input as a paste still sends it.
  await sleep(300);
  await terminals.write(tab.key, '\r');
}

async function outOfQuota(tab: Tab, tool: AgentTool, line: string): Promise<void> {
  const id = tab.sessionId;
  const config = await invoke('get_rotation_config', { workspaceId: LOCAL.id, toolId: tool.id });
  if (!config.enabled) return;
  const active = await activeProfile(tool);
  let name: string;
  if (startedOn.has(id) && startedOn.get(id) !== (active?.id ?? null) && active) {
    name = active.name;
  } else {
    const r = await rotate(tool, { trigger: 'auto', workspace: LOCAL, sessionId: id });
    if (r.reason !== 'ok') {
      tabNotice(id, t('agents.rotation.autoFailed', { line, why: notRotated(r) }));
      return;
    }
    name = r.name;
  }
  tabNotice(id, t('agents.rotation.autoNotice', { name }));
  await moveOver(tab, config.resume_prompt);
}

function lookAtScreen(tab: Tab): void {
  const tool = toolOf(tab);
  const id = tab.sessionId;
  if (!tool || moving.has(id) || tab.exitCode !== null) return;
  const line = quotaSpent(terminals.screenOf(id));
  if (!line || handled.get(id) === line) return;
  handled.set(id, line);
  moving.add(id);
  void outOfQuota(tab, tool, line)
    .catch((e) => tabNotice(id, t('agents.rotation.autoFailed', { line, why: e instanceof Error ? e.message : String(e) })))
    .finally(() => moving.delete(id));
}

async function lookAtQuotas(): Promise<void> {
  const tools = new Map<string, { tool: AgentTool; tabs: Tab[] }>();
  for (const tab of terminals.tabs.all()) {
    const tool = toolOf(tab);
    if (!tool || tab.exitCode !== null) continue;
    const entry = tools.get(tool.id) ?? { tool, tabs: [] };
    entry.tabs.push(tab);
    tools.set(tool.id, entry);
  }
  for (const { tool, tabs } of tools.values()) {
    const config = await invoke('get_rotation_config', { workspaceId: LOCAL.id, toolId: tool.id });
    if (!config.enabled || !config.proactive_enabled) continue;
    const active = await activeProfile(tool);
    if (!active || proactiveTried.has(active.id)) continue;
    const usage = await invoke('get_profile_quota_usage', { toolId: tool.id, profileId: active.id });
    if (!usage || usage.usedPercent < config.proactive_threshold) continue;
    proactiveTried.add(active.id);
    const r = await rotate(tool, { trigger: 'proactive', workspace: LOCAL });
    const text =
      r.reason === 'ok'
        ? t('agents.rotation.proactiveNotice', { from: active.name, percent: String(Math.round(usage.usedPercent)), name: r.name })
        : t('agents.rotation.proactiveFailed', { from: active.name, percent: String(Math.round(usage.usedPercent)), why: notRotated(r) });
    for (const tab of tabs) tabNotice(tab.sessionId, text);
  }
}

terminals.watchers.add({
  started(tab) {
    const tool = toolOf(tab);
    if (!tool) return;
    handled.delete(tab.sessionId);
    // A tab found again after a reload is taken as started on the profile active now.
    void activeProfile(tool).then(
      (p) => startedOn.set(tab.sessionId, p?.id ?? null),
      () => undefined,
    );
  },
  output(tab) {
    lastOutput.set(tab.sessionId, Date.now());
    clearTimeout(quietTimers.get(tab.sessionId));
    quietTimers.set(tab.sessionId, setTimeout(() => lookAtScreen(tab), QUIET_MS));
  },
  input() {},
  exited() {},
  closed(tab) {
    clearTimeout(quietTimers.get(tab.sessionId));
    for (const m of [startedOn, handled, lastOutput, quietTimers]) m.delete(tab.sessionId);
  },
});

// A look still waiting on a slow rotation check is not joined by the next.
let looking = false;
setInterval(() => {
  if (looking) return;
  looking = true;
  void lookAtQuotas()
    .catch(() => undefined)
    .finally(() => (looking = false));
}, QUOTA_LOOK_MS);
