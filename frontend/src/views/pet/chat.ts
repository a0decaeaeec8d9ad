// The pet's chat, answered from the main window, which sees the terminals: the pet's window sends
// "pet:chat" with the user's text; facts in it are kept as memories when asked; the question goes
// to a headless Claude of the pet's own (plan mode: it reads, it changes nothing), with the
// persona, the memories, the end of the active terminal and the last turns; the answer goes back
// as "pet:reply". A suggested command the user picks ("pet:suggest") goes to the terminal or the
// open chat, as the settings say, typed but not run.
import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, invokeWindow, listen } from '../../ipc/invoke';
import { applyItems, type ChatEntry } from '../chat/model';
import { activeChat, send as sendToChat } from '../chat/store';
import { projectPath } from '../terminals/project';
import { terminals } from '../terminals/terminals';
import { autoMemories, composePrompt, replyText, suggestedCommands, type ChatTurn } from './behaviour';
import { wornPack } from './model';
import { config, loadMemories, memories, packs } from './store';

const SESSION = 'pet-chat';

export interface PetReply {
  text: string;
  commands: string[];
  state: string;
  error?: boolean;
}

const history: ChatTurn[] = [];
let session: { turns: number; entries: ChatEntry[] } | null = null;
let waiting: ((text: string | null, error?: string) => void) | null = null;

function reply(r: PetReply): void {
  // A pet window that closed meanwhile has nobody to show the reply to.
  void invokeWindow('plugin:event|emit', { event: 'pet:reply', payload: r }).catch(() => undefined);
}

// The end of the active terminal's screen and scroll-back, as plain text.
function terminalTail(chars: number): string | null {
  const term = terminals.activeView()?.term;
  if (!term) return null;
  const buffer = term.buffer.active;
  const lines: string[] = [];
  let size = 0;
  for (let i = buffer.length - 1; i >= 0 && size < chars; i--) {
    const line = buffer.getLine(i)?.translateToString(true) ?? '';
    lines.push(line);
    size += line.length + 1;
  }
  return lines.reverse().join('\n');
}

async function chatFolder(): Promise<string> {
  const tab = terminals.tabs.activeTab();
  if (tab?.origin?.kind === 'agent') return tab.origin.opts.project_path;
  if (projectPath.value) return projectPath.value;
  const claudeHome = await invoke('get_claude_home_dir');
  return claudeHome.replace(/[\\/][^\\/]*[\\/]?$/, '') || '/';
}

// A turn ends with the agent's result event; the answer is the last text before it.
const isResult = (item: unknown) => {
  const i = item as { kind?: string; event?: { type?: string } } | null;
  return i?.kind === 'event' && i.event?.type === 'result';
};
listen<{ sessionKey: string; items: unknown[] }>('claude-stream:batch', (b) => {
  if (b.sessionKey !== SESSION || !session) return;
  session.entries = applyItems(session.entries, b.items);
  if (waiting && b.items.some(isResult)) {
    const answer = [...session.entries].reverse().find((e) => e.kind === 'assistant');
    waiting(answer && answer.kind === 'assistant' ? answer.text : '');
  }
});
listen<{ sessionKey: string; phase: string; lastError: string | null }>('claude-stream:status', (s) => {
  if (s.sessionKey === SESSION && waiting && (s.phase === 'failed' || s.phase === 'exited')) waiting(null, s.lastError ?? s.phase);
});

async function ask(question: string): Promise<string> {
  const c = config.value!;
  const turns = Number.isFinite(c.chatHistoryTurns) && c.chatHistoryTurns > 0 ? Math.floor(c.chatHistoryTurns) : 0;
  // The conversation is the agent's own while it lasts; after the configured number of turns a
  // fresh one starts, given only the last turns again.
  if (session && session.turns >= Math.max(1, turns)) {
    // The old conversation is dropped either way; a fresh one starts below.
    await invoke('claude_chat_close', { sessionKey: SESSION, forget: true }).catch(() => undefined);
    session = null;
  }
  const fresh = !session;
  if (!session) {
    await invoke('claude_chat_start', { req: { sessionKey: SESSION, cwd: await chatFolder(), permissionMode: 'plan', model: null, skipPermissions: false } });
    session = { turns: 0, entries: [] };
  }
  const pack = wornPack(packs.value, c.activePackId);
  const prompt = composePrompt({
    persona: c.persona,
    packPersona: pack?.manifest.persona ?? '',
    petName: pack?.manifest.name ?? t('pet.spirit'),
    notes: c.chatMemory,
    memories: memories.value,
    context: c.chatUseContext ? terminalTail(Math.max(0, c.chatContextChars) * 2) : null,
    contextChars: c.chatContextChars,
    history: fresh ? history : [],
    historyTurns: turns,
    question,
  });
  session.entries = [];
  session.turns++;
  const answer = new Promise<string>((resolve, reject) => {
    waiting = (text, error) => {
      waiting = null;
      if (text === null) {
        session = null;
        reject(new Error(error));
      } else resolve(text);
    };
  });
  try {
    await invoke('claude_chat_send', { sessionKey: SESSION, text: prompt });
  } catch (e) {
    waiting = null;
    session = null;
    throw e;
  }
  return answer;
}

export async function handleChat(text: string): Promise<void> {
  const c = config.value;
  if (!c || !text.trim()) return;
  if (c.chatAutoMemory) {
    const facts = autoMemories(text);
    for (const content of facts) await invoke('pet_memory_create', { input: { content, source: 'auto' } });
    if (facts.length) await loadMemories();
  }
  if (!c.chatAgent) {
    reply({ text: t('pet.chat.offline'), commands: [], state: 'idle' });
    return;
  }
  if (waiting) {
    reply({ text: t('pet.chat.busy'), commands: [], state: 'working' });
    return;
  }
  try {
    const answer = (await ask(text.trim())).trim() || t('pet.chat.empty');
    history.push({ role: 'user', text: text.trim() }, { role: 'pet', text: answer });
    history.splice(0, Math.max(0, history.length - 200));
    reply({ text: replyText(answer) || answer, commands: suggestedCommands(answer), state: 'happy' });
  } catch (e) {
    reply({ text: t('pet.chat.failed', { error: errorText(e) }), commands: [], state: 'sad', error: true });
  }
}

async function suggest(text: string): Promise<void> {
  if (config.value?.suggestionTarget === 'chat') {
    const chat = activeChat();
    if (!chat) return toast(t('pet.chat.noChat'), 'error');
    await sendToChat(chat.key, text);
    return;
  }
  await terminals.insert(text);
}

export function wirePetChat(): void {
  listen<{ text: string }>('pet:chat', (p) => typeof p?.text === 'string' && void handleChat(p.text).catch(report));
  listen<{ text: string }>('pet:suggest', (p) => typeof p?.text === 'string' && void suggest(p.text).catch(report));
}
