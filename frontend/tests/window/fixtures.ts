// Transcripts written the way the tools write them, for the window scenarios and the benchmarks:
// Claude Code's JSON lines under ~/.claude/projects/<encoded folder>/<id>.jsonl and Codex's
// rollout files under ~/.codex/sessions/<yyyy>/<mm>/<dd>/.

// Claude Code's folder name for a project: every character but ASCII letters and digits is "-".
export function encodeProject(path: string): string {
  return [...path].map((c) => (/[A-Za-z0-9]/.test(c) ? c : '-')).join('');
}

export interface Turn {
  user: string;
  assistant: string;
}

interface ClaudeLine {
  type: string;
  uuid: string;
  parentUuid: string | null;
  sessionId: string;
  timestamp: string;
  cwd: string;
  message: { role: string; content: unknown };
}

function stamp(base: number, i: number): string {
  return new Date(base + i * 1000).toISOString();
}

// A linear conversation, one user line and one assistant line per turn.
export function claudeTranscript(sessionId: string, cwd: string, turns: Turn[], base = Date.parse('2026-11-20T09:00:00Z')): string {
  const lines: ClaudeLine[] = [];
  let parent: string | null = null;
  turns.forEach((turn, i) => {
    const u = `${sessionId}-u${i}`;
    const a = `${sessionId}-a${i}`;
    lines.push({ type: 'user', uuid: u, parentUuid: parent, sessionId, timestamp: stamp(base, 2 * i), cwd, message: { role: 'user', content: turn.user } });
    lines.push({
      type: 'assistant',
      uuid: a,
      parentUuid: u,
      sessionId,
      timestamp: stamp(base, 2 * i + 1),
      cwd,
      message: { role: 'assistant', content: [{ type: 'text', text: turn.assistant }] },
    });
    parent = a;
  });
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

// A conversation that was forked: branch A is written first, then branch B from the same point;
// B is newer, so it is the active branch.
export function forkedClaudeTranscript(sessionId: string, cwd: string): string {
  const base = Date.parse('2026-11-21T09:00:00Z');
  const mk = (uuid: string, parent: string | null, role: 'user' | 'assistant', text: string, i: number): ClaudeLine => ({
    type: role,
    uuid,
    parentUuid: parent,
    sessionId,
    timestamp: stamp(base, i),
    cwd,
    message: { role, content: role === 'user' ? text : [{ type: 'text', text }] },
  });
  return (
    [
      mk('f-u1', null, 'user', 'Start the fork test', 0),
      mk('f-a1', 'f-u1', 'assistant', 'Ready.', 1),
      mk('f-u2a', 'f-a1', 'user', 'branch A question', 2),
      mk('f-a2a', 'f-u2a', 'assistant', 'branch A answer', 3),
      mk('f-u2b', 'f-a1', 'user', 'branch B question', 4),
      mk('f-a2b', 'f-u2b', 'assistant', 'branch B answer', 5),
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n'
  );
}

// A Codex rollout file with its session meta and messages.
export function codexRollout(id: string, cwd: string, turns: Turn[], when = '2026-11-22T08:30:00Z'): { path: string; text: string } {
  const d = new Date(when);
  const y = d.getUTCFullYear();
  const m = String(d.getUTCMonth() + 1).padStart(2, '0');
  const day = String(d.getUTCDate()).padStart(2, '0');
  const file = `rollout-${y}-${m}-${day}T${when.slice(11, 19).replace(/:/g, '-')}-${id}.jsonl`;
  const lines: unknown[] = [{ timestamp: when, type: 'session_meta', payload: { id, cwd, timestamp: when, model_provider: 'openai' } }];
  turns.forEach((turn, i) => {
    const ts = new Date(d.getTime() + (i + 1) * 1000).toISOString();
    lines.push({ timestamp: ts, type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: turn.user }] } });
    lines.push({ timestamp: ts, type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: turn.assistant }] } });
  });
  return { path: `.codex/sessions/${y}/${m}/${day}/${file}`, text: lines.map((l) => JSON.stringify(l)).join('\n') + '\n' };
}

export function claudePath(cwd: string, sessionId: string): string {
  return `.claude/projects/${encodeProject(cwd)}/${sessionId}.jsonl`;
}
