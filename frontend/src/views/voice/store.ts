// Voice input's settings, history and text services as the core keeps them. The API keys come
// back in clear from the core (the settings store seals them at rest) and stay in these signals
// only while a settings page shows them.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../../ipc/invoke';
import type { Records } from '../../ipc/records';

export type AsrConfig = Reply<'AsrConfig'>;

export type VoiceShortcutConfig = Reply<'VoiceShortcutConfig'>;

export type VoicePolishConfig = Reply<'VoicePolishConfig'>;

export type SuggestionConfig = Reply<'SuggestionConfig'>;

export type VoiceSkill = Reply<'VoiceSkill'>;

export type VoiceHistory = Reply<'VoiceHistory'>;

export type ChatTurn = Records['ChatMessage'];

export const history = signal<VoiceHistory[]>([]);
// The voice chat's turns, kept while the application runs.
export const chatTurns = signal<ChatTurn[]>([]);
export const historyLoaded = signal(false);

export const asr = {
  get: () => invoke('asr_get_config'),
  save: (config: AsrConfig) => invoke('asr_save_config', { config }),
  test: (config: AsrConfig) => invoke('asr_test_connection', { config }),
  transcribe: (audioBase64: string, mime: string, language?: string) =>
    invoke('asr_transcribe_audio', { audioBase64, mime, language: language ?? null }).then((r) => r.text),
};

export const shortcuts = {
  get: () => invoke('voice_get_shortcuts'),
  save: (config: VoiceShortcutConfig) => invoke('voice_save_shortcuts', { config }),
};

export const polish = {
  skills: () => invoke('voice_list_skills'),
  get: () => invoke('voice_get_polish_config'),
  save: (config: VoicePolishConfig) => invoke('voice_save_polish_config', { config }),
  test: (config: VoicePolishConfig) => invoke('voice_test_polish_connection', { config }),
  text: (text: string) => invoke('voice_polish_text', { text }),
  assistant: (instruction: string, context: string) => invoke('voice_assistant_run', { instruction, context }),
};

export const suggestions = {
  get: () => invoke('get_suggestion_config'),
  save: (config: SuggestionConfig) => invoke('save_suggestion_config', { config }),
  test: (config: SuggestionConfig) => invoke('test_suggestion_connection', { config }),
  generate: (context: string) => invoke('generate_suggestions', { context }),
};

export const inject = {
  text: (text: string) => invoke('voice_inject_text', { text }),
  grab: () => invoke('voice_grab_selection'),
};

// One turn: the whole conversation goes to the model; the question stays only once it is answered.
export async function chat(text: string): Promise<void> {
  const asked: ChatTurn[] = [...chatTurns.value, { role: 'user', content: text }];
  const answer = await invoke('voice_chat', { messages: asked });
  chatTurns.value = [...asked, { role: 'assistant', content: answer }];
}

export async function loadHistory(): Promise<void> {
  history.value = await invoke('voice_history_list', { limit: null });
  historyLoaded.value = true;
}

export async function recordHistory(raw: string, polished: string, source: string, skillId: string | null, polishEnabled: boolean): Promise<void> {
  await invoke('voice_history_add', {
    input: { raw_text: raw, polished_text: polished, source, skill_id: skillId, polish_enabled: polishEnabled },
  });
  if (historyLoaded.value) await loadHistory();
}

export async function deleteHistory(id: number): Promise<void> {
  await invoke('voice_history_delete', { id });
  await loadHistory();
}

export async function clearHistory(): Promise<number> {
  const n = await invoke('voice_history_clear');
  await loadHistory();
  return n;
}

// "F1, F2" ⇄ ["F1", "F2"]: how the shortcut lists are edited.
export function listText(list: string[]): string {
  return list.join(', ');
}
export function parseList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}
