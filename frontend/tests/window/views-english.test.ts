// English everywhere: every area, every Settings group and every agent tool's sections, walked with
// the page in English on a fresh HOME with a person's data (a session, a profile, a snippet, some of
// it in Chinese). Nothing the window shows may be Chinese apart from that data.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { claudePath, claudeTranscript } from './fixtures';
import { App, BUILD_DIR, sharedXvfb, skipReason, waitFor, withApp } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

const SESSION_ID = '77777777-8888-4999-8aaa-bbbbbbbbbbbb';
// The person's own words, which stay as they wrote them whatever the page's language.
const OWN = ['整理发布说明', '部署脚本', '先构建再上传', '工作账号'];

// What a person reads in the shown part of the page: its rendered text, every choice of its
// drop-downs and the hints in its empty fields. What an editor holds is a file's text (the rules
// written for the agents are theirs, in the words the agents get), not the page's.
const VISIBLE_TEXT = `
  const main = document.body;
  let text = main.innerText;
  for (const editor of main.querySelectorAll('.cm-editor')) text = text.split(editor.innerText).join('');
  const parts = [text];
  const shown = (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
  for (const s of main.querySelectorAll('select')) if (shown(s)) for (const o of s.options) parts.push(o.textContent);
  for (const el of main.querySelectorAll('[placeholder]')) if (shown(el)) parts.push(el.getAttribute('placeholder'));
  return parts.join('\\n');`;

// Han characters and the punctuation of Chinese sentences (not the full-width symbols, "＋", of
// the page's own buttons).
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff01\uff08\uff09\uff0c\uff1a\uff1b\uff1f]/;
// The language picker names each language in its own words.
const LANGUAGE_NAMES = ['简体中文'];

// The lines with Chinese in them once the person's own words are taken out; `seen` collects
// which of those words were shown.
async function chineseIn(app: App, seen: Set<string>): Promise<string[]> {
  let text = await app.script<string>(VISIBLE_TEXT);
  for (const own of OWN) {
    if (text.includes(own)) seen.add(own);
    text = text.split(own).join('');
  }
  for (const name of LANGUAGE_NAMES) text = text.split(name).join('');
  return text.split('\n').filter((line) => CJK.test(line)).map((line) => line.trim());
}

// Waits until the page has nothing left loading, then notes every line with Chinese in it.
async function look(app: App, where: string, found: string[], seen: Set<string>): Promise<void> {
  await waitFor(`${where} loaded`, async () => (await app.script<number>("return document.querySelectorAll('[aria-busy=true]').length")) === 0, 60000);
  for (const line of await chineseIn(app, seen)) found.push(`${where}: ${line}`);
}

// The names of the buttons of a navigation (or tab list), in their order.
function buttonsOf(app: App, selector: string): Promise<string[]> {
  return app.script<string[]>(`return Array.from(document.querySelectorAll(arguments[0] + ' button')).map((b) => b.getAttribute('aria-label') || b.textContent.trim())`, selector);
}

test('english everywhere: no area, settings group or agent page shows Chinese that is not the person\'s own', { skip: skip ?? false }, async () => {
  const files = (home: string) => {
    const project = join(home, 'proj');
    mkdirSync(project, { recursive: true });
    return { [claudePath(project, SESSION_ID)]: claudeTranscript(SESSION_ID, project, [{ user: '整理发布说明', assistant: 'Done: the release notes are tidy.' }]) };
  };
  await withApp(xvfb(), {}, async (app) => {
    await app.script("return window.tarnlex.invoke('create_snippet', { input: { title: '部署脚本', content: '先构建再上传' } })");
    await app.script("return window.tarnlex.invoke('create_api_profile', { name: '工作账号', provider: 'anthropic', apiKey: 'sk-ant-test-0000', baseUrl: 'http://127.0.0.1:9' })");
    const found: string[] = [];
    const seen = new Set<string>();
    const walked: string[] = [];
    const areas = await buttonsOf(app, 'nav[aria-label="Areas"]');
    assert.ok(areas.length > 10, areas.join(', '));
    for (const area of areas) {
      await app.clickRole('tab', area, { role: 'tablist', name: 'Areas' });
      await look(app, area, found, seen);
      if (area === 'Settings') {
        for (const group of await buttonsOf(app, 'nav[aria-label="Settings groups"]')) {
          await app.clickRole('button', group, { role: 'navigation', name: 'Settings groups' });
          await look(app, `Settings › ${group}`, found, seen);
        }
      }
      if (area === 'Agents') {
        for (const tool of await buttonsOf(app, 'nav[aria-label="Agent tools"]')) {
          await app.clickRole('button', tool, { role: 'navigation', name: 'Agent tools' });
          const sections = `Sections of ${tool}`;
          walked.push(tool);
          for (const section of await buttonsOf(app, `[aria-label="${sections}"]`)) {
            await app.clickRole('tab', section, { role: 'tablist', name: sections });
            await look(app, `Agents › ${tool} › ${section}`, found, seen);
          }
        }
      }
    }
    // Grok's account information and a new login's prepared state, in words.
    await app.clickRole('tab', 'Agents', { role: 'tablist', name: 'Areas' });
    await app.clickRole('button', 'Grok', { role: 'navigation', name: 'Agent tools' });
    await app.clickRole('tab', 'Account', { role: 'tablist', name: 'Sections of Grok' });
    await app.clickRole('button', 'Load account information');
    await waitFor('the account information', async () => (await app.script<string>("return document.querySelector('[aria-label=\"Account\"]')?.textContent ?? ''")).includes('No account information'));
    await app.clickRole('button', 'Start a new login');
    const prepared = await waitFor('the prepared login', async () => {
      const rows = await app.script<string[]>("return Array.from(document.querySelectorAll('[aria-label=\"Login state\"] tr')).map((r) => r.querySelector('th').textContent + ': ' + r.querySelector('td').textContent)");
      return rows.length ? rows : null;
    });
    assert.deepEqual(prepared, ['The login in use was kept as a profile first: No', 'An earlier login was set aside: No']);
    await look(app, 'Agents › Grok › a new login prepared', found, seen);
    await app.screenshot(shot('english-agent-login-prepared'));
    await app.clickRole('button', 'Abort');
    await waitFor('no login in progress', async () => (await app.script<string>("return document.querySelector('.login-step')?.textContent ?? ''")) === 'No login in progress');

    // The built-in polish skills by their English names.
    await app.clickRole('tab', 'Settings', { role: 'tablist', name: 'Areas' });
    await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });
    const skills = await waitFor('the skills', async () => {
      const options = await app.script<string[]>(
        "const s = Array.from(document.querySelectorAll('select')).find((x) => x.closest('label')?.textContent.startsWith('Skill')); if (!s) return []; s.scrollIntoView({ block: 'center' }); return Array.from(s.options).map((o) => o.textContent)",
      );
      return options.length ? options : null;
    });
    assert.deepEqual(skills.map((o) => o.split(' — ')[0]), ['Polish', 'Formal writing', 'Translate into English', 'Reply for me']);
    await app.screenshot(shot('english-voice-settings'));

    // A share text of the profile and the snippet, pasted back: its parts by their names.
    const scope = { settings: false, api_profiles: true, snippets: true, sessions: false, project_memories: false, claude_config: false, claude_settings: false, claude_credentials: false };
    const share = await app.script<string>("return window.tarnlex.invoke('share_settings_export', { scope: arguments[0] })", scope);
    await app.clickRole('button', 'Sync', { role: 'navigation', name: 'Settings groups' });
    await app.script(
      "const i = Array.from(document.querySelectorAll('input')).find((x) => x.closest('label')?.textContent.includes('Paste a share text')); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true })); return true",
      share,
    );
    await app.clickRole('button', 'Preview');
    const held = await waitFor('the parts of the share text', async () => {
      const rows = await app.script<string[]>("return Array.from(document.querySelectorAll('[aria-label=\"What the share text holds\"] tbody tr')).map((r) => Array.from(r.cells).map((c) => c.textContent).join(' | '))");
      return rows.length ? rows : null;
    });
    assert.deepEqual(held, ['API profiles | 1 | 工作账号', 'Snippets | 1 | 部署脚本']);
    await look(app, 'Settings › Sync, a share text previewed', found, seen);
    assert.deepEqual(found, []);
    assert.equal(walked.length, 9, walked.join(', '));
    // The person's Chinese was on screen and stayed theirs: the walk did see it.
    assert.deepEqual([...seen].sort(), ['工作账号', '整理发布说明', '部署脚本'].sort());
  }, files);
});
