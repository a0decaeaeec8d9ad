import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { hostCommand, shellWord } from '../../src/views/terminals/host-command';

test('an agent command for a host reaches the program as the same words, whatever they hold', () => {
  const cases: { args: string[]; line: string }[] = [
    { args: ['--resume', 'abc-123'], line: "printf '<%s>' --resume abc-123" },
    { args: ['--model', 'claude-sonnet-4.5'], line: "printf '<%s>' --model claude-sonnet-4.5" },
    { args: ["it's a \"test\""], line: `printf '<%s>' 'it'\\''s a "test"'` },
    { args: ['$HOME', '`id`', '$(id)'], line: "printf '<%s>' '$HOME' '`id`' '$(id)'" },
    { args: ['two\nlines', '*', ''], line: "printf '<%s>' 'two\nlines' '*' ''" },
    { args: ['a;b', 'c|d', '~', 'x&y'], line: "printf '<%s>' 'a;b' 'c|d' '~' 'x&y'" },
  ];
  for (const c of cases) {
    const line = hostCommand('printf', ['<%s>', ...c.args]);
    assert.equal(line, c.line);
    // The host's shell reads the line back into the words it was made of.
    const out = execFileSync('/bin/sh', ['-c', line], { encoding: 'utf8' });
    assert.equal(out, c.args.map((a) => `<${a}>`).join(''), JSON.stringify(c.args));
  }
  assert.equal(shellWord('/home/u/.local/bin/claude'), '/home/u/.local/bin/claude');
});
