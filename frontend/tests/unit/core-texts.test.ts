import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { CORE_TEXTS, isCoreText, recognise, SAID, sayIn } from '../../src/ipc/core-texts';
import { AREAS } from '../../src/ipc/core-texts/areas';
import { placeholders } from '../../src/i18n';

declare const __TARNLEX_SOURCE_ROOT__: string;

// The page acts on these texts only; if the core stops saying one, the page would silently
// take a refusal for something else.
test('every core text the page acts on is still said by the source it names', () => {
  for (const [name, entry] of Object.entries(CORE_TEXTS)) {
    const source = readFileSync(join(__TARNLEX_SOURCE_ROOT__, entry.source), 'utf8');
    const quoted = { whole: `"${entry.text}"`, suffix: `${entry.text}"`, prefix: `"${entry.text}` }[entry.match];
    const said = source.includes(quoted);
    assert.ok(said, `${name}: "${entry.text}" is not in ${entry.source}`);
  }
});

test('whole texts match exactly, suffix texts after any name, prefix texts before any detail', () => {
  assert.ok(isCoreText('EOF', 'eof'));
  assert.ok(!isCoreText('EOF while reading', 'eof'));
  assert.ok(isCoreText('pty id 7 not found', 'hostForgot'));
  assert.ok(isCoreText('read timeout', 'eof', 'readTimeout'));
  assert.ok(!isCoreText('not found here', 'hostForgot'));
  assert.ok(isCoreText('[GIT_UNTRUSTED] /p 未受信任', 'gitUntrusted'));
  assert.ok(!isCoreText('git: [GIT_UNTRUSTED]', 'gitUntrusted'));
});

// Every core::say("code", "template" ...) and TRY_CONTEXT(expr, "code", "template") of the core's
// source, as written there.
function saidInSource(): Map<string, { zh: string; file: string }[]> {
  const out = new Map<string, { zh: string; file: string }[]>();
  const walk = (dir: string): void => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.(cpp|h)$/.test(entry.name)) {
        const text = readFileSync(path, 'utf8');
        // The template may be written as adjacent literals, as a long line is broken.
        for (const m of text.matchAll(/(?:\bsay\(|\bTRY_CONTEXT\([^;]*?,)\s*"([\w.]+)",\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g)) {
          const literals = [...m[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((l) => l[1]).join('');
          const zh = literals.replace(/\\(.)/g, (_, c: string) => (c === 'n' ? '\n' : c));
          out.set(m[1], [...(out.get(m[1]) ?? []), { zh, file: path.slice(__TARNLEX_SOURCE_ROOT__.length + 1) }]);
        }
      }
    }
  };
  walk(join(__TARNLEX_SOURCE_ROOT__, 'src'));
  return out;
}

test('every text the core says has its entry in both languages, with the same template and holes', () => {
  const said = saidInSource();
  assert.ok(said.has('spawn.project_missing'), 'the scan finds the core\'s texts');
  for (const [code, places] of said) {
    const entry = SAID[code];
    assert.ok(entry, `${code} (${places[0].file}) has no entry in frontend/src/ipc/core-texts/`);
    for (const place of places) assert.equal(place.zh, entry.zh, `${code}: ${place.file} says another text than the entry`);
    assert.ok(entry.en.trim(), `${code}: no English text`);
    assert.deepEqual(placeholders(entry.en), placeholders(entry.zh), `${code}: the English text's holes differ`);
  }
  for (const code of Object.keys(SAID)) assert.ok(said.has(code), `${code}: the core no longer says it; remove the entry`);
  const codes = AREAS.flatMap((area) => Object.keys(area));
  assert.equal(new Set(codes).size, codes.length, 'a code is in two areas\' tables');
  // Two areas may say the same words; the page cannot tell them apart, so they read the same.
  const byWords = new Map<string, string>();
  for (const entry of Object.values(SAID)) {
    const en = byWords.get(entry.zh);
    assert.ok(en === undefined || en === entry.en, `"${entry.zh}" has two English texts`);
    byWords.set(entry.zh, entry.en);
  }
});

test('a text of the core is shown in the page\'s language, its values taken back out', () => {
  const cases: [string, 'en' | 'zh-CN', string][] = [
    ['项目文件夹不存在: /home/u/我的 项目', 'en', 'The project folder does not exist: /home/u/我的 项目'],
    ['项目文件夹不存在: /p', 'zh-CN', '项目文件夹不存在: /p'],
    // The longer wording wins over a shorter one that would also match.
    ['项目文件夹不是文件夹: /p', 'en', 'The project folder is not a folder: /p'],
    ['找不到程序 kimi：没有安装，或不在 PATH 中', 'en', 'Program kimi not found: it is not installed, or not on PATH'],
    // A file's name and the system's words come back as they were; a value that is itself said
    // (a quota window inside a model's meter name) is put in the language too.
    ['读取 config.toml 失败: Permission denied', 'en', 'Could not read config.toml: Permission denied'],
    ['M1 · 5 小时', 'en', 'M1 · 5-hour'],
    ['[开发] 实例 2', 'en', '[development] Instance 2'],
    // Any other text, and a text with more around it, is shown as it came.
    ['permission denied', 'en', 'permission denied'],
    ['启动失败: 项目文件夹不存在', 'en', '启动失败: 项目文件夹不存在'],
  ];
  for (const [text, language, want] of cases) assert.equal(sayIn(text, language), want, text);
  assert.deepEqual(recognise('程序不可执行: /bin/x'), { code: 'spawn.not_executable', values: { path: '/bin/x' } });
  assert.equal(recognise('程序不可执行'), null);
});
