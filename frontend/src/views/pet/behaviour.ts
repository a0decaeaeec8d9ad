// What the pet does on its own, as pure rules over its settings and a clock the caller passes:
// the pomodoro timer and its daily count, closeness (a daily bonus and strokes), snapping to and
// hiding at a screen edge, wandering, changing characters, its accessories, when it talks
// unasked, and the chat's commands, remembered facts, prompt and suggested commands.
import type { Area, LoadedPetPack, PetConfig, PetMemory } from './model';

const MINUTE = 60_000;

// A count from the settings (minutes, characters): a positive finite number within bounds, else
// the default.
export function positiveOr(value: number, fallback: number, max = 24 * 60): number {
  return Number.isFinite(value) && value > 0 ? Math.min(value, max) : fallback;
}

// ---- pomodoro -------------------------------------------------------------------------------

export type PomodoroPhase = 'work' | 'break';
export interface Pomodoro {
  phase: PomodoroPhase;
  endsAt: number;
}
type PomodoroConfig = Pick<PetConfig, 'pomodoroWorkMin' | 'pomodoroBreakMin' | 'pomodoroAutoLoop'>;

export function startPomodoro(now: number, c: PomodoroConfig): Pomodoro {
  return { phase: 'work', endsAt: now + positiveOr(c.pomodoroWorkMin, 25) * MINUTE };
}

// The timer at `now`: a finished work period turns into a break, a finished break into the next
// work period when looping, else the timer stops. Periods start from `now`, so a machine that slept
// through several periods does not replay them.
export function pomodoroTick(p: Pomodoro, now: number, c: PomodoroConfig): { next: Pomodoro | null; finished: PomodoroPhase | null } {
  if (now < p.endsAt) return { next: p, finished: null };
  if (p.phase === 'work') return { next: { phase: 'break', endsAt: now + positiveOr(c.pomodoroBreakMin, 5) * MINUTE }, finished: 'work' };
  return { next: c.pomodoroAutoLoop ? startPomodoro(now, c) : null, finished: 'break' };
}

// "mm:ss" left of a period, never below zero.
export function pomodoroLeft(p: Pomodoro, now: number): string {
  const s = Math.max(0, Math.ceil((p.endsAt - now) / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

// A local calendar day as YYYY-MM-DD, the form the daily fields keep.
export function dayOf(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Work periods finished today: the stored count belongs to the day stored beside it.
export function pomodorosToday(c: Pick<PetConfig, 'pomodoroToday' | 'pomodoroTodayDate'>, today: string): number {
  return c.pomodoroTodayDate === today && Number.isFinite(c.pomodoroToday) ? c.pomodoroToday : 0;
}

export function countPomodoro(c: Pick<PetConfig, 'pomodoroToday' | 'pomodoroTodayDate'>, today: string): Pick<PetConfig, 'pomodoroToday' | 'pomodoroTodayDate'> {
  return { pomodoroToday: pomodorosToday(c, today) + 1, pomodoroTodayDate: today };
}

// ---- closeness ------------------------------------------------------------------------------

export const INTIMACY_MAX = 100;
export const DAILY_BONUS = 5;
// Strokes closer together than this count once.
export const STROKE_GAP_MS = MINUTE;

const closeness = (n: number) => (Number.isFinite(n) ? Math.min(INTIMACY_MAX, Math.max(0, n)) : 0);

// The first meeting of a day brings the daily bonus; later ones nothing.
export function dailyBonus(c: Pick<PetConfig, 'intimacy' | 'lastDailyBonus'>, today: string): Pick<PetConfig, 'intimacy' | 'lastDailyBonus'> | null {
  if (c.lastDailyBonus === today) return null;
  return { intimacy: closeness(closeness(c.intimacy) + DAILY_BONUS), lastDailyBonus: today };
}

// A stroke: one point of closeness unless the last one was within the gap; the time is kept always.
export function stroke(c: Pick<PetConfig, 'intimacy' | 'lastInteractAt'>, now: Date): Pick<PetConfig, 'intimacy' | 'lastInteractAt'> {
  const last = Date.parse(c.lastInteractAt);
  const counts = !Number.isFinite(last) || now.getTime() - last >= STROKE_GAP_MS || now.getTime() < last;
  return { intimacy: closeness(closeness(c.intimacy) + (counts ? 1 : 0)), lastInteractAt: now.toISOString() };
}

// 0 stranger, 1 friend, 2 close friend, 3 soulmate.
export function intimacyLevel(n: number): 0 | 1 | 2 | 3 {
  const v = closeness(n);
  return v >= 80 ? 3 : v >= 50 ? 2 : v >= 20 ? 1 : 0;
}

// ---- edges and wandering --------------------------------------------------------------------

export type Side = 'left' | 'right';
export const SNAP_PX = 32;
// What stays on the screen of a pet hidden at an edge.
export const PEEK_PX = 18;

interface Place {
  x: number;
  y: number;
}
interface Size {
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

// Where a dropped pet settles: kept on the work area, against the left or right edge when it came
// within the snapping distance of it (or past it).
export function snapToEdge(p: Place, size: Size, work: Area, snap: boolean): Place & { side: Side | null } {
  const y = clamp(p.y, work.y, work.y + work.height - size.height);
  const right = work.x + work.width - size.width;
  if (snap && p.x <= work.x + SNAP_PX) return { x: work.x, y, side: 'left' };
  if (snap && p.x >= right - SNAP_PX) return { x: right, y, side: 'right' };
  return { x: clamp(p.x, work.x, right), y, side: null };
}

// The place of a pet tucked behind an edge, a strip of it left showing, or shown against it.
export function edgePlace(side: Side, y: number, size: Size, work: Area, hidden: boolean): Place {
  const yy = clamp(y, work.y, work.y + work.height - size.height);
  if (side === 'left') return { x: hidden ? work.x - size.width + PEEK_PX : work.x, y: yy };
  return { x: hidden ? work.x + work.width - PEEK_PX : work.x + work.width - size.width, y: yy };
}

export const WANDER_STEP_PX = 6;

// One step of a walk along the bottom of the work area, turning at either edge.
export function wanderStep(x: number, dir: 1 | -1, size: Size, work: Area): { x: number; y: number; dir: 1 | -1 } {
  const lo = work.x;
  const hi = work.x + work.width - size.width;
  const y = work.y + work.height - size.height;
  let next = x + dir * WANDER_STEP_PX;
  let d = dir;
  if (next >= hi) [next, d] = [hi, -1];
  else if (next <= lo) [next, d] = [lo, 1];
  return { x: next, y, dir: d };
}

// ---- characters and accessories -------------------------------------------------------------

// The character after the worn one in list order, round; none with fewer than two installed.
export function nextPack(packs: readonly LoadedPetPack[], activePackId: string): string | null {
  if (packs.length < 2) return null;
  const i = packs.findIndex((p) => p.manifest.id === activePackId);
  return packs[(i + 1) % packs.length].manifest.id;
}

export type Slot = 'head' | 'face' | 'neck' | 'hand';
export interface Accessory {
  id: string;
  slot: Slot;
  glyph: string;
  // Closeness at which it can be worn.
  unlock: number;
}
export const SLOTS: readonly Slot[] = ['head', 'face', 'neck', 'hand'];
export const ACCESSORIES: readonly Accessory[] = [
  { id: 'bow', slot: 'head', glyph: '🎀', unlock: 0 },
  { id: 'cap', slot: 'head', glyph: '🧢', unlock: 10 },
  { id: 'crown', slot: 'head', glyph: '👑', unlock: 80 },
  { id: 'glasses', slot: 'face', glyph: '👓', unlock: 5 },
  { id: 'shades', slot: 'face', glyph: '🕶️', unlock: 30 },
  { id: 'scarf', slot: 'neck', glyph: '🧣', unlock: 20 },
  { id: 'medal', slot: 'neck', glyph: '🏅', unlock: 50 },
  { id: 'coffee', slot: 'hand', glyph: '☕', unlock: 0 },
  { id: 'star', slot: 'hand', glyph: '⭐', unlock: 60 },
];

// What the pet wears: per slot the equipped accessory, when it is known, fits the slot and is
// unlocked at the present closeness.
export function wornAccessories(equipped: Record<string, string>, intimacy: number): Accessory[] {
  return SLOTS.flatMap((slot) => {
    const a = ACCESSORIES.find((x) => x.id === equipped[slot] && x.slot === slot);
    return a && closeness(intimacy) >= a.unlock ? [a] : [];
  });
}

// The instance badge: "auto" shows a second instance's number only, "on" always, "off" never.
export function badgeText(mode: string, instance: number | null): string | null {
  if (mode === 'off') return null;
  if (instance === null) return mode === 'on' ? '#0' : null;
  return `#${instance}`;
}

// ---- talking unasked ------------------------------------------------------------------------

export const SIT_REMINDER_MS = 45 * MINUTE;
export const IDLE_TALK_MS = 20 * MINUTE;

export interface TalkClock {
  // When the sit reminder last spoke (or the pet appeared).
  sitSince: number;
  // When the pet last spoke or was touched.
  quietSince: number;
}
export type Talk = 'sit' | 'idle';

// What is due at `now`: a sit reminder every 45 minutes while switched on, else some idle talk
// after 20 minutes of quiet; the clock after saying it.
export function dueTalk(clock: TalkClock, now: number, c: Pick<PetConfig, 'sitReminder' | 'idleTalk'>): { talk: Talk | null; clock: TalkClock } {
  if (c.sitReminder && now - clock.sitSince >= SIT_REMINDER_MS) return { talk: 'sit', clock: { sitSince: now, quietSince: now } };
  if (c.idleTalk && now - clock.quietSince >= IDLE_TALK_MS) return { talk: 'idle', clock: { ...clock, quietSince: now } };
  return { talk: null, clock };
}

// Idle talk keys by the time of day, then by closeness; `pick` in [0, 1) chooses among them.
export function idleLineKey(hour: number, intimacy: number, pick: number): string {
  const time = hour < 5 ? 'late' : hour < 11 ? 'morning' : hour < 14 ? 'noon' : hour < 18 ? 'afternoon' : hour < 23 ? 'evening' : 'late';
  const keys = [`pet.idle.${time}`, `pet.idle.level${intimacyLevel(intimacy)}`, 'pet.idle.water', 'pet.idle.eyes'];
  return keys[Math.min(keys.length - 1, Math.floor(clamp(pick, 0, 0.999) * keys.length))];
}

// ---- chat -----------------------------------------------------------------------------------

export type ChatIntent = { kind: 'remember'; content: string } | { kind: 'pomodoro'; start: boolean } | { kind: 'chat'; text: string };

// The pet's own commands in the chat box, in English or Chinese; anything else is a question.
export function chatIntent(input: string): ChatIntent {
  const text = input.trim();
  const remember = /^(?:\/remember|remember|记住)(?:\s*[:：]\s*|\s+)([\s\S]+)$/i.exec(text);
  if (remember && remember[1].trim()) return { kind: 'remember', content: remember[1].trim() };
  const pomodoro = /^(?:\/pomodoro|pomodoro|番茄钟?)(?:\s+(start|stop|开始|停止|结束))?$/i.exec(text);
  if (pomodoro) return { kind: 'pomodoro', start: !/^(stop|停止|结束)$/i.test(pomodoro[1] ?? '') };
  return { kind: 'chat', text };
}

// Sentences of the user's message worth keeping as facts about them.
export function autoMemories(text: string): string[] {
  const facts = text
    .split(/(?<=[.!?。！？])\s*|\n+/)
    .map((s) => s.trim().replace(/[.!?。！？]+$/, ''))
    .filter((s) => /^(?:(?:i (?:like|love|prefer|hate|use|work|am)|i'm|my name is|call me)\s+\S|我(?:喜欢|爱|讨厌|叫|是|用|在|的名字)\S)/i.test(s));
  return [...new Set(facts)].filter((s) => [...s].length <= 200);
}

export interface ChatTurn {
  role: 'user' | 'pet';
  text: string;
}

export interface PromptInput {
  persona: string;
  packPersona: string;
  petName: string;
  notes: string;
  memories: readonly PetMemory[];
  context: string | null;
  contextChars: number;
  history: readonly ChatTurn[];
  historyTurns: number;
  question: string;
}

const MAX_MEMORIES = 30;

// The text sent to the agent for one question: who the pet is, what it knows of the user, the
// end of the terminal's output when asked to look, the last turns, and the question.
export function composePrompt(p: PromptInput): string {
  const parts: string[] = [];
  const persona = p.persona.trim() || p.packPersona.trim();
  parts.push(
    `You are ${p.petName}, a small desktop pet that keeps a programmer company. ${persona ? `Persona: ${persona}` : 'Be warm, playful and brief.'}`.trim(),
    'Answer in the language of the question, in at most a few short sentences. When you suggest a shell command, put it alone in a ```bash block.',
  );
  if (p.notes.trim()) parts.push(`Notes from the user:\n${p.notes.trim()}`);
  const facts = p.memories.slice(0, MAX_MEMORIES).map((m) => `- ${m.content}`);
  if (facts.length) parts.push(`What you remember about the user:\n${facts.join('\n')}`);
  const chars = Math.max(0, Math.floor(positiveOr(p.contextChars, 1500, 20_000)));
  if (p.context && p.context.trim() && chars > 0) {
    const tail = [...p.context.trimEnd()].slice(-chars).join('');
    parts.push(`The end of the user's terminal (for context only):\n<<<\n${tail}\n>>>`);
  }
  const turns = Math.max(0, Math.floor(Number.isFinite(p.historyTurns) ? p.historyTurns : 6));
  const history = turns ? p.history.slice(-turns * 2) : [];
  if (history.length) parts.push(`The conversation so far:\n${history.map((h) => `${h.role === 'user' ? 'User' : p.petName}: ${h.text}`).join('\n')}`);
  parts.push(`User: ${p.question.trim()}`);
  return parts.join('\n\n');
}

const SHELL_FENCES = new Set(['', 'bash', 'sh', 'shell', 'zsh', 'console']);
const FENCE = /```([\w-]*)[^\n]*\n([\s\S]*?)```/g;

// Commands a reply suggests: the shell code blocks, each as one text, at most three.
export function suggestedCommands(reply: string): string[] {
  const out: string[] = [];
  for (const m of reply.matchAll(FENCE)) {
    if (!SHELL_FENCES.has(m[1].toLowerCase())) continue;
    const body = m[2]
      .split('\n')
      .map((l) => l.replace(/^\s*\$\s+/, '').trimEnd())
      .filter((l) => l.trim())
      .join('\n');
    if (body) out.push(body);
  }
  return out.slice(0, 3);
}

// The reply as the bubble shows it: the shell blocks, offered as buttons instead, left out.
export function replyText(reply: string): string {
  return reply
    .replace(FENCE, (whole, lang: string) => (SHELL_FENCES.has(lang.toLowerCase()) ? '' : whole))
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
