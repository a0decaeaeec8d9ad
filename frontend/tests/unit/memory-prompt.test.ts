import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import { memoryArgs } from '../../src/views/terminals/memory-prompt';

test('a new session gets the folder\'s memories as a prompt file only from a tool that reads one, and only when there is a block', async () => {
  const calls: [string, Record<string, unknown>][] = [];
  let block = '';
  useBridge(
    createBridge(async (url, init) => {
      const name = decodeURIComponent(url.slice('ipc://localhost/'.length));
      const args = JSON.parse(String(init.body)) as Record<string, unknown>;
      calls.push([name, args]);
      const answer = name === 'build_memory_prompt' ? block : `/tmp/tarnlex-memory/memory-${String(args.sessionId)}.txt`;
      return new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  // [what, tool, the folder's block, the arguments, the commands called]
  const cases: [string, string, string, string[], string[]][] = [
    ['Claude Code with memories', 'claude-code', '## 项目记忆\n- a', ['--append-system-prompt-file', '/tmp/tarnlex-memory/memory-s1.txt'], ['build_memory_prompt', 'write_memory_prompt_file']],
    ['Claude Code, nothing to give: no file', 'claude-code', '', [], ['build_memory_prompt']],
    ['a tool with no such flag is not asked', 'codex', '## 项目记忆\n- a', [], []],
  ];
  for (const [what, tool, given, args, called] of cases) {
    calls.length = 0;
    block = given;
    assert.deepEqual(await memoryArgs(tool, '/w/app', 's1'), args, what);
    assert.deepEqual(calls.map(([n]) => n), called, what);
    const written = calls.find(([n]) => n === 'write_memory_prompt_file');
    if (written) assert.deepEqual(written[1], { content: given, sessionId: 's1' }, what);
  }
});
