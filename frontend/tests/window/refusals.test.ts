// Every command of the command table called once through the real window the way a person's
// mistake would call it (a folder that does not exist, an unknown id, a closed loopback port), and
// every refusal read as the page shows it: in English it holds no Chinese, in Chinese it is not
// English alone. The application runs in a network namespace with only loopback up (the wrapper
// scripts/loopback-only.sh), so the commands that would reach a vendor fail at once and leak
// nothing. The refusals still untranslated are listed in docs/untranslated-refusals.tsv; the list
// may only shrink: an offender not on it fails, and so does a listed one that now passes.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { rejectionText } from '../../src/ipc/bridge';
import { isCoreText, sayIn, type CoreTextName, CORE_TEXTS } from '../../src/ipc/core-texts';
import { claudePath, claudeTranscript } from './fixtures';
import { BUILD_DIR, FIXTURES_DIR, freePort, sharedXvfb, skipReason, waitFor, withApp } from './harness';

const SOURCE_DIR = join(FIXTURES_DIR, '..', '..');
const known = process.env.TARNLEX_LOOPBACK_ONLY === '1' ? null : 'not inside a network namespace with only loopback (unshare -n refused here)';
const skip = skipReason() ?? known;
const xvfb = sharedXvfb(skip);
// The screenshots of the refusals, where the reviewers look.
const SCREENS = process.env.TARNLEX_SCREENS_DIR ?? join(BUILD_DIR, 'frontend');

// The commands not called, each with its reason.
const LEFT_OUT: Record<string, string> = {
  restart_app: 'ends the application',
  window_native_close: 'closes the window, which ends the application',
  window_native_minimize: 'hides the window under test',
  window_native_start_drag: 'grabs the pointer until a button is released',
  pick_folder: 'opens a desktop dialog',
  pick_save_path: 'opens a desktop dialog',
  open_file_in_system: 'opens a desktop program',
  reveal_in_explorer: 'opens the file manager',
  open_in_idea: 'opens a desktop program',
  open_log_dir: 'opens the file manager',
  browser_toggle_devtools: 'opens the web inspector window',
};

// The browser tools whose answers only agents read: the page never calls them, so their plain
// "[error] ..." answers stay as they are (src/core/say.h). Called all the same, their refusals not judged.
const AGENTS_ONLY: Record<string, string> = {
  browser_wait_for: 'an agent waits on a page condition',
  browser_press_key: 'an agent presses keys in a page',
  browser_download: 'an agent downloads through a page',
  browser_extract: 'an agent reads fields out of a page',
};

// The page's own sources, where a command the page calls is named (the generated table of every
// command's arguments left out).
function pageSources(dir = join(SOURCE_DIR, 'frontend', 'src')): string {
  const own = (name: string) => /\.tsx?$/.test(name) && !name.endsWith('.gen.ts');
  return readdirSync(dir, { withFileTypes: true })
    .map((e) => (e.isDirectory() ? pageSources(join(dir, e.name)) : own(e.name) ? readFileSync(join(dir, e.name), 'utf8') : ''))
    .join('\n');
}

// The controls of other systems' desktops, which can never work here: no view offers them (on
// Linux each answers what stands in its place).
const OTHER_SYSTEMS: Record<string, string> = {
  restart_windows_shell: "restarts Windows' Explorer",
  open_performance_options: "opens Windows' performance options dialog",
  open_macos_full_disk_access_settings: "opens macOS's Full Disk Access settings",
  get_macos_permission_status: "reads macOS's Full Disk Access permission",
};

test('the page calls neither the commands only agents read nor those of other systems', () => {
  const sources = pageSources();
  for (const name of Object.keys(AGENTS_ONLY)) assert.ok(!sources.includes(`'${name}'`), `the page calls ${name}: translate its refusals instead`);
  for (const name of Object.keys(OTHER_SYSTEMS)) assert.ok(!sources.includes(`'${name}'`), `the page offers ${name}, which never works on Linux`);
});

// How long one call may take; those that do not answer in it are listed, not failed.
const CALL_MS = 15000;
// Calls made side by side in one script.
const BATCH = 20;

interface Row {
  name: string;
  params: { key: string; kind: string }[];
}

function commands(): Row[] {
  const text = readFileSync(join(SOURCE_DIR, 'src', 'commands', 'commands.tsv'), 'utf8');
  return text
    .split('\n')
    .filter((l) => l && !l.startsWith('#'))
    .map((l) => {
      const [name, , , , params] = l.split('\t');
      const list = params === '-' ? [] : params.split(' ').filter((p) => p && !p.startsWith('@'));
      return { name, params: list.map((p) => ({ key: p.slice(0, p.indexOf(':')), kind: p.slice(p.indexOf(':') + 1) })) };
    });
}

interface Wrong {
  missing: string;
  port: number;
}

// A plausible but wrong value for a parameter, by its name and kind.
function wrongValue(key: string, kind: string, w: Wrong): unknown {
  const base = kind.replace(/\?$/, '').replace(/\?:/, ':');
  if (base.endsWith('[]')) return [];
  if (base.startsWith('enum:')) return base.slice(5).split('|')[0];
  if (base === 'json' || base.startsWith('map') || base.startsWith('record')) return {};
  if (base === 'bool') return false;
  if (/^[ui](16|32|64)$|^usize$|^f64$/.test(base)) {
    if (/port/i.test(key)) return w.port;
    if (/pid/i.test(key)) return 4194303;
    if (/id$/i.test(key)) return 999999;
    return 1;
  }
  if (/url$/i.test(key)) return `http://127.0.0.1:${w.port}/`;
  if (/port$/i.test(key)) return String(w.port);
  if (/(path|dir|cwd|root|folder|file)$/i.test(key)) return `${w.missing}/${key}`;
  if (/(id|ref|key|handle)$/i.test(key)) return 'no-such-id';
  // A browser tab or panel by a label of the embedded kind that no tab has.
  if (/label$/i.test(key)) return 'embed-no-such-id';
  return 'x';
}

type Outcome = { name: string; refusal?: string; silent?: boolean };

// Chinese characters and punctuation.
const CJK = /[\u3000-\u303f\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;

// Whether the text, with paths, URLs and quoted values left out, is a few English words.
function englishOnly(text: string): boolean {
  if (CJK.test(text)) return false;
  const words = text
    .replace(/[a-z]+:\/\/\S+/gi, ' ')
    .replace(/(^|\s)[~.]?\/\S*/g, ' ')
    .replace(/"[^"]*"|'[^']*'|`[^`]*`/g, ' ')
    .match(/[A-Za-z]{2,}/g);
  return (words?.length ?? 0) >= 2;
}

// A text the page acts on rather than shows.
function actedOn(text: string): boolean {
  return isCoreText(text, ...(Object.keys(CORE_TEXTS) as CoreTextName[]));
}

function offence(text: string): { lang: 'en' | 'zh-CN'; shown: string } | null {
  if (actedOn(text)) return null;
  const en = sayIn(text, 'en');
  if (CJK.test(en)) return { lang: 'en', shown: en };
  const zh = sayIn(text, 'zh-CN');
  if (englishOnly(zh)) return { lang: 'zh-CN', shown: zh };
  return null;
}

function accepted(): Set<string> {
  const text = readFileSync(join(SOURCE_DIR, 'docs', 'untranslated-refusals.tsv'), 'utf8');
  return new Set(
    text
      .split('\n')
      .filter((l) => l && !l.startsWith('#'))
      .map((l) => l.split('\t').slice(0, 2).join('\t')),
  );
}

test('every refusal a mistaken call meets is in the page language', { skip: skip ?? false, timeout: 1500000 }, async () => {
  const port = await freePort();
  await withApp(xvfb(), {}, async (app) => {
    // Each command its own missing folder, so that one which makes it does not change another's answer.
    const calls = commands()
      .filter((c) => !(c.name in LEFT_OUT))
      .map((c) => {
        const wrong: Wrong = { missing: join(app.dir, 'no-such-folder', c.name), port };
        return [c.name, Object.fromEntries(c.params.map((p) => [p.key, wrongValue(p.key, p.kind, wrong)]))] as const;
      });
    await app.setScriptTimeout(CALL_MS + 30000);
    const outcomes: Outcome[] = [];
    for (let i = 0; i < calls.length; i += BATCH) {
      const batch = calls.slice(i, i + BATCH);
      const answers = await app.script<{ refusal?: unknown; silent?: boolean }[]>(
        `const [calls, ms] = arguments;
         return Promise.all(calls.map(([name, args]) => Promise.race([
           window.tarnlex.invoke(name, args).then(() => ({}), (e) => ({ refusal: e })),
           new Promise((done) => setTimeout(() => done({ silent: true }), ms)),
         ])));`,
        batch,
        CALL_MS,
      );
      answers.forEach((a, j) =>
        outcomes.push({ name: batch[j][0], silent: a.silent, refusal: a.refusal === undefined ? undefined : rejectionText(a.refusal) }),
      );
    }

    const refusals = outcomes.filter((o) => o.refusal !== undefined);
    const silent = outcomes.filter((o) => o.silent).map((o) => o.name);
    console.log(`${calls.length} commands called, ${refusals.length} refused, ${silent.length} gave no answer in ${CALL_MS / 1000} s: ${silent.join(' ')}`);
    const listed = accepted();
    const found = new Map<string, string>();
    for (const o of refusals) {
      if (o.name in AGENTS_ONLY) continue;
      const bad = offence(o.refusal!);
      if (bad) found.set(`${o.name}\t${bad.lang}`, bad.shown.replaceAll(app.dir, '<dir>').replaceAll(String(port), '<port>').replace(/\s+/g, ' '));
    }
    const fresh = [...found].filter(([k]) => !listed.has(k));
    const mended = [...listed].filter((k) => !found.has(k) && outcomes.some((o) => o.name === k.split('\t')[0] && !o.silent));
    // The offenders of this run in the list's own form, to copy from.
    const rows = [...found].map(([k, v]) => `${k}\t${v}`);
    writeFileSync(join(BUILD_DIR, 'frontend', 'untranslated-refusals.tsv'), rows.map((r) => `${r}\n`).join(''));
    if (found.size) console.log(`untranslated refusals (${found.size}):\n${rows.join('\n')}`);
    assert.deepEqual(
      { fresh: fresh.map(([k, v]) => `${k}\t${v}`), mended },
      { fresh: [], mended: [] },
      'fresh: refusals not in the page language (translate them); mended: listed ones now fine (take them off docs/untranslated-refusals.tsv)',
    );
  });
});

// Three refusals a person meets first, as the page shows them in English.
test('a folder that is not a repository, a tool file with a syntax error and an empty session are refused in English', { skip: skip ?? false }, async () => {
  const sessionId = '7d1f0c7e-0000-4000-8000-00000000e0e0';
  const files = (home: string) => ({
    [claudePath(join(home, 'talk'), sessionId)]: claudeTranscript(sessionId, join(home, 'talk'), [{ user: 'Talk about nothing', assistant: 'Nothing it is.' }]),
  });
  await withApp(xvfb(), {}, async (app) => {
    const project = join(app.dir, 'plain-folder');
    mkdirSync(project);
    await app.clickRole('tab', 'Git');
    await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
    await waitFor('the folder refused', () => app.script<boolean>("return /not a git repository/i.test(document.body.innerText)"));
    await app.screenshot(join(SCREENS, 'refusal-git-not-a-repository.png'));

    await app.clickRole('tab', 'Agents');
    await app.clickRole('button', 'Gemini CLI', { role: 'navigation', name: 'Agent tools' });
    await app.clickRole('tab', 'Configuration', { role: 'tablist', name: 'Sections of Gemini CLI' });
    await app.byRole('textbox', 'settings.json of Gemini CLI');
    await app.type('.config-file .cm-content', '{oops ');
    await app.clickRole('button', 'Save settings.json');
    await app.byRole('alert', 'Why settings.json was not saved');
    const why = await app.script<string>("return document.querySelector('.config-file [role=alert]').textContent");
    assert.match(why, /JSON syntax error at byte/);
    assert.doesNotMatch(why, CJK);
    await app.screenshot(join(SCREENS, 'refusal-tool-settings-syntax-error.png'));

    // The session was listed; its transcript is emptied before it is opened and exported.
    await app.clickRole('tab', 'Sessions');
    await app.byRole('option', 'Talk about nothing', { role: 'listbox', name: 'Session list' });
    writeFileSync(join(app.home, claudePath(join(app.home, 'talk'), sessionId)), '');
    await app.clickRole('option', 'Talk about nothing', { role: 'listbox', name: 'Session list' });
    await app.script("const s = document.querySelector('select[aria-label=\"Export…\"]'); s.value = 'conversation'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.saveInDesktopChooser('Export the whole conversation as Markdown', join(app.home, 'talk.md'));
    const shown = await app.waitMessage('the empty session refused', (m) => m.includes('The session has no messages'));
    assert.doesNotMatch(shown, CJK);
    await app.screenshot(join(SCREENS, 'refusal-export-empty-session.png'));
  }, files);
});
