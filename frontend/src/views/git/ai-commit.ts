// The commit message an agent writes: the staged diff (or the working tree's when nothing is
// staged) goes to `git_generate_commit_message`, the answer streams into the message box through
// `ai-commit-chunk`, and the parsed suggestions replace it at the end. A stop ends the agent's
// run in the core (`git_cancel_commit_message`) and drops whatever it had sent.
import { signal } from '@preact/signals';

import { errorText } from '../../app/toasts';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { persistedSignal } from '../../kit/persisted';
import { git } from './commands';
import { diffToDescribe, streamedMessage } from './model';

export type CommitSuggestionItem = Reply<'CommitSuggestion'>['commits'][number];

// The agents the core has a commit-message command line for.
export const AGENTS = ['claude-code', 'codex', 'gemini', 'grok', 'kimi-code', 'codebuddy', 'pi'] as const;
const AGENT_KEY = 'tarnlex.git.commitAgent';

export const message = signal('');
export const writing = signal(false);
export const aiError = signal<string | null>(null);
export const suggestions = signal<CommitSuggestionItem[]>([]);
export const agent = persistedSignal<string>(AGENT_KEY, 'claude-code');

export function chooseAgent(id: string): void {
  agent.value = id;
}

let run = 0;
let stopListening: (() => void) | null = null;
let before = '';
let runningIn = '';

function finish(): void {
  stopListening?.();
  stopListening = null;
  writing.value = false;
}

// What the user typed so far goes along as the start the agent should continue.
export async function writeMessage(projectPath: string): Promise<void> {
  if (writing.value) return;
  const mine = ++run;
  before = message.value;
  runningIn = projectPath;
  aiError.value = null;
  suggestions.value = [];
  writing.value = true;
  stopListening = listen<string>('ai-commit-chunk', (answer) => {
    const shown = streamedMessage(answer);
    if (run === mine && shown) message.value = shown;
  });
  try {
    const [staged, unstaged] = await Promise.all([
      git('get_git_diff', { projectPath, staged: true }),
      git('get_git_diff', { projectPath, staged: false }),
    ]);
    const result = await invoke('git_generate_commit_message', {
      providerId: agent.value,
      projectPath,
      diffText: diffToDescribe(staged, unstaged),
      userPrefix: before.trim() || null,
    });
    if (run !== mine) return;
    message.value = result.commits[0]?.message ?? result.raw;
    suggestions.value = result.commits.length > 1 ? result.commits : [];
  } catch (e) {
    if (run !== mine) return;
    message.value = before;
    aiError.value = errorText(e);
  } finally {
    if (run === mine) finish();
  }
}

// The agent is stopped and the box goes back to what it held before.
export function stopWriting(): void {
  if (!writing.value) return;
  run++;
  message.value = before;
  finish();
  invoke('git_cancel_commit_message', { projectPath: runningIn }).catch((e) => {
    aiError.value = errorText(e);
  });
}
