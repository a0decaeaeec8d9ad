import assert from 'node:assert/strict';
import { test } from 'node:test';

import { langOverride } from '../../src/i18n';
import { failureLog, installFailure, isVersion, versionChoices, type InstallRun } from '../../src/views/tools/install';

test('the version dialog offers the newest versions with the installed one marked, even when it is older', () => {
  const list = Array.from({ length: 30 }, (_, i) => `1.${29 - i}.0`);
  const recent = versionChoices(list, '1.27.0', 5);
  assert.deepEqual(recent.map((c) => c.version), ['1.29.0', '1.28.0', '1.27.0', '1.26.0', '1.25.0']);
  assert.deepEqual(recent.filter((c) => c.installed).map((c) => c.version), ['1.27.0']);
  assert.deepEqual(recent.filter((c) => c.latest).map((c) => c.version), ['1.29.0']);
  const old = versionChoices(list, '1.2.0', 5);
  assert.deepEqual(old.map((c) => c.version), ['1.29.0', '1.28.0', '1.27.0', '1.26.0', '1.25.0', '1.2.0']);
  assert.equal(old.at(-1)?.installed, true);
  assert.ok(versionChoices(list, null, 5).every((c) => !c.installed));
});

test('a detected version is matched whole, in the forms tools print it', () => {
  const cases: [string | null, string, boolean][] = [
    ['1.0.3', '1.0.3', true],
    ['v1.0.3', '1.0.3', true],
    ['1.0.3 (Claude Code)', '1.0.3', true],
    ['codex-cli 0.177.3', '0.177.3', true],
    ['1.0.30', '1.0.3', false],
    ['11.0.3', '1.0.3', false],
    ['1.0.3-beta.1', '1.0.3', false],
    [null, '1.0.3', false],
  ];
  for (const [detected, version, same] of cases) assert.equal(isVersion(detected, version), same, `${detected} vs ${version}`);
});

test('a failed npm install is one sentence in the page\'s language, npm\'s log apart', () => {
  langOverride.value = 'en';
  try {
    const output = 'npm error code E404\nnpm error 404 Not Found - GET http://127.0.0.1:4873/x.tgz\n';
    const coded = `INSTALL_FAILED ${JSON.stringify({ reason: '镜像源 http://127.0.0.1:4873 里找不到 @openai/codex@9.9.7，没有安装。', output })}`;
    const failure = installFailure(coded);
    assert.equal(failure.text, 'The registry http://127.0.0.1:4873 has no @openai/codex@9.9.7, so nothing was installed.');
    assert.equal(failure.output, output);
    // Other refusals stay as they are said, with nothing folded away.
    assert.deepEqual(installFailure('INSTALL_STOPPED {}'), { text: 'Install stopped: npm was ended. The tool may be half installed; install it again.', output: null });
    // The details are the run's log as it came, npm's own output when no line arrived.
    const run: InstallRun = { toolId: 'codex', lines: ['Installing @openai/codex@9.9.7 ...', 'npm error code E404'], done: true, result: failure.text, failed: true, output, startedAt: 0 };
    assert.equal(failureLog(run), 'Installing @openai/codex@9.9.7 ...\nnpm error code E404');
    assert.equal(failureLog({ ...run, lines: [] }), output);
  } finally {
    langOverride.value = '';
  }
});
