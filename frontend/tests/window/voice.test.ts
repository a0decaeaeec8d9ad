// Voice input in the real window: the speech, shortcut and polish settings saved and tested
// against a loopback stub of the cloud services, the voice history page, prompt suggestions
// typed into a shell terminal, and speech recorded from a virtual microphone of a private sound
// server, recognised by the stub and typed into the terminal, and from the microphone the
// settings name.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group microphone ^voice button
// window-test-rest settings

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, runSync, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { MICS, PulseServer } from './pulse';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

interface Seen {
  method: string;
  url: string;
  auth: string;
  body: string;
}

// What the recognition stub hears in any recording.
const TRANSCRIPT = 'hello tarnlex';

// DashScope's and the chat service's endpoints on loopback; every request is recorded. A
// recognition request (its message holds the audio) is answered with TRANSCRIPT, a voice chat
// turn ("chat: …") with the number of messages it carried.
async function cloudStub(): Promise<{ seen: Seen[]; base: string; server: Server }> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c: Buffer) => (body += c.toString('utf8')));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', auth: String(req.headers.authorization ?? ''), body });
      res.setHeader('Content-Type', 'application/json');
      if (req.url?.endsWith('/models')) return res.end('{"data":[]}');
      const messages = body ? (JSON.parse(body) as { messages: { content: unknown }[] }).messages : [];
      const user = messages.at(-1)?.content ?? '';
      // A voice chat turn is answered with how many messages it carried.
      const chat = typeof user === 'string' && user.startsWith('chat:');
      const content = Array.isArray(user) ? TRANSCRIPT : chat ? `answer to ${messages.length}` : typeof user === 'string' && user !== 'ok' ? '["跑一下测试","提交代码"]' : 'ok';
      res.end(JSON.stringify({ choices: [{ message: { content } }] }));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { seen, base: `http://127.0.0.1:${(server.address() as { port: number }).port}`, server };
}

const invoke = <T>(app: App, cmd: string, args: unknown) => app.script<T>(`return window.tarnlex.invoke(${JSON.stringify(cmd)}, arguments[0])`, args);

test('voice settings: speech, shortcuts and polish saved and tested against the stub; a voice chat of two turns; the history listed, deleted and cleared', { skip: skip ?? false }, async () => {
  const { seen, base, server } = await cloudStub();
  try {
    await withApp({}, () => ({}), async (app) => {
      await invoke(app, 'set_setting', { key: 'asr.mainlandBaseUrl', value: `${base}/cn` });
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });

      const speech = { role: 'region', name: 'Speech recognition' };
      await app.typeRole('textbox', 'Model', '-v2', speech);
      await app.type('section[aria-label="Speech recognition"] input[type=password]', 'sk-asr-key');
      await app.clickRole('button', 'Save Speech recognition');
      await app.clickRole('button', 'Test Speech recognition');
      await waitFor('the speech test outcome', async () => (await app.script<string>("return document.querySelector('section[aria-label=\"Speech recognition\"] [role=status]')?.textContent ?? ''")) === 'Connection works');
      const saved = await invoke<{ apiKey: string; model: string }>(app, 'asr_get_config', {});
      assert.equal(saved.apiKey, 'sk-asr-key');
      assert.equal(saved.model, 'qwen3-asr-flash-v2');
      const models = seen.find((s) => s.url === '/cn/compatible-mode/v1/models');
      assert.ok(models, 'the test reached the stub');
      assert.equal(models.auth, 'Bearer sk-asr-key');
      // Callers read the key in the clear; on disk it is sealed.
      const db = join(app.dir, 'data', 'com.vornesk.tauri', 'sessions.db');
      const atRest = runSync('sqlite3', [db, "SELECT value FROM settings WHERE key = 'asr.apiKey'"]).trim();
      assert.ok(atRest.length > 0, 'the key is stored');
      assert.ok(!atRest.includes('sk-asr-key'), `the key is sealed at rest: ${atRest}`);

      // A shortcut the parser refuses comes back as a warning; the others are kept.
      await app.clearRole('textbox', 'Hold to talk (normal)');
      await app.typeRole('textbox', 'Hold to talk (normal)', 'F9, Hyper+A');
      await app.clickRole('button', 'Save Global shortcuts');
      await app.byRole('listitem', 'Hyper+A could not be read: Invalid input: Unknown modifier: hyper', { role: 'list', name: 'Shortcut warnings' });
      assert.deepEqual((await invoke<{ normal: string[] }>(app, 'voice_get_shortcuts', {})).normal, ['F9', 'Hyper+A']);

      const polish = { role: 'region', name: 'AI polish' };
      await app.clickRole('checkbox', 'Enable AI polish, voice chat and the voice assistant', polish);
      await app.clearRole('textbox', 'Service URL');
      await app.typeRole('textbox', 'Service URL', base, polish);
      await app.type('section[aria-label="AI polish"] input[type=password]', 'sk-polish');
      await app.clickRole('button', 'Save AI polish');
      await app.clickRole('button', 'Test AI polish');
      await waitFor('the polish test outcome', async () => (await app.script<string>("return document.querySelector('section[aria-label=\"AI polish\"] [role=status]')?.textContent ?? ''")) === 'Connection works');
      const test = seen.find((s) => s.url === '/v1/chat/completions' && s.auth === 'Bearer sk-polish');
      assert.ok(test, 'the polish test reached the stub');
      assert.equal((JSON.parse(test.body) as { temperature: number }).temperature, 0.3);
      assert.equal((await invoke<{ enabled: boolean }>(app, 'voice_get_polish_config', {})).enabled, true);
      await app.screenshot(shot('settings-voice'));

      // Voice chat with the polishing model: each turn carries the whole conversation.
      await app.clickRole('button', 'Voice chat', { role: 'navigation', name: 'Settings groups' });
      const turns = () => app.script<string[]>("return [...document.querySelectorAll('ol[aria-label=\"Voice chat conversation\"] li')].map((li) => li.getAttribute('aria-label') + ': ' + li.textContent)");
      await app.typeRole('textbox', 'Message', 'chat: what is a hunk?');
      await app.clickRole('button', 'Send');
      await waitFor('the first answer', async () => (await turns()).join('|') === 'You: chat: what is a hunk?|Model: answer to 1');
      await app.typeRole('textbox', 'Message', 'chat: and a stash?\uE007');
      await waitFor('the second answer', async () => (await turns()).length === 4);
      assert.deepEqual(await turns(), ['You: chat: what is a hunk?', 'Model: answer to 1', 'You: chat: and a stash?', 'Model: answer to 3']);
      const sent = JSON.parse(seen.filter((s) => s.url === '/v1/chat/completions').at(-1)!.body) as { messages: { role: string; content: string }[] };
      assert.deepEqual(sent.messages, [
        { role: 'user', content: 'chat: what is a hunk?' },
        { role: 'assistant', content: 'answer to 1' },
        { role: 'user', content: 'chat: and a stash?' },
      ]);
      await app.screenshot(shot('settings-voice-chat'));
      await app.clickRole('button', 'New conversation');
      await waitFor('the conversation emptied', async () => (await turns()).length === 0);

      for (const raw of ['第一条语音', '第二条语音'])
        await invoke(app, 'voice_history_add', { input: { raw_text: raw, polished_text: `${raw}。`, source: 'inApp', skill_id: 'default', polish_enabled: true } });
      await app.clickRole('button', 'Voice history', { role: 'navigation', name: 'Settings groups' });
      await app.byRole('listitem', '第二条语音。', { role: 'list', name: 'Voice history entries' });
      await app.screenshot(shot('settings-voice-history'));
      await app.clickRole('button', 'Delete', { role: 'listitem', name: '第二条语音。' });
      await waitFor('one entry left', async () => (await invoke<unknown[]>(app, 'voice_history_list', {})).length === 1);
      await app.clickRole('button', 'Clear history');
      await app.clickRole('button', 'OK', { role: 'dialog', name: 'Clear all 1 voice history entries?' });
      await waitFor('the empty state', async () => (await app.script<string>("return document.body.innerText")).includes('Nothing dictated yet'));
    });
  } finally {
    server.close();
  }
});

test('prompt suggestions: asked from a shell terminal, shown above it, and a click types one in', { skip: skip ?? false }, async () => {
  const { seen, base, server } = await cloudStub();
  try {
    await withApp({}, () => ({}), async (app) => {
      await invoke(app, 'save_suggestion_config', { config: { enabled: true, baseUrl: base, apiKey: 'sk-suggest', model: 'm', count: 2, extraInstructions: '' } });
      await app.clickRole('button', 'New shell terminal');
      await app.typeInTerminal('echo password: hunter2\n');
      await app.waitScreen('the echo', (text) => text.includes('hunter2'));
      await app.clickRole('button', 'Suggest next steps');
      await app.byRole('button', 'Type the suggestion: 跑一下测试', { role: 'toolbar', name: 'Next-step suggestions' });
      const sent = seen.find((s) => s.auth === 'Bearer sk-suggest');
      assert.ok(sent);
      const context = (JSON.parse(sent.body) as { messages: { content: string }[] }).messages[1].content;
      assert.ok(context.includes('password: [已脱敏]'), 'the secret was masked before it left');
      assert.ok(!context.includes('hunter2'));
      await app.screenshot(shot('terminal-suggestions'));
      await app.clickRole('button', 'Type the suggestion: 跑一下测试');
      await app.waitScreen('the suggestion typed into the shell', (text) => text.includes('跑一下测试'));
    });
  } finally {
    server.close();
  }
});

// Waits for a condition; an error shown in the window meanwhile (the microphone refused, nothing
// recorded, recording unsupported) ends the wait at once and fails with its text.
async function unlessRefused<T>(app: App, what: string, probe: () => Promise<T | null | undefined | false>, timeoutMs: number): Promise<T> {
  const got = await waitFor(what, async () => {
    const shown = await app.script<string[]>("return Array.from(document.querySelectorAll('.toast.error .text')).map(m => m.textContent)");
    if (shown.length) return { refused: shown.join('; ') };
    const value = await probe();
    return value ? { value } : null;
  }, timeoutMs);
  if ('refused' in got) throw new Error(`${what}: the window refused: ${got.refused}`);
  return got.value;
}

const noSpeech = spawnSync('which', ['espeak-ng']).status !== 0 ? 'espeak-ng is not installed' : null;
const RECOGNISE = '/cn/compatible-mode/v1/chat/completions';

test('voice button: held while speech plays into the microphone, the recording recognised and typed into the terminal; the microphone chosen in the settings is the one recorded', { skip: skip ?? PulseServer.missing() ?? noSpeech ?? false }, async () => {
  const { seen, base, server } = await cloudStub();
  const pulse = await PulseServer.start();
  try {
    const speech = join(pulse.dir, 'speech.wav');
    runSync('espeak-ng', ['-w', speech, 'run the tests and commit the changes']);
    await withApp({ env: { PULSE_SERVER: pulse.address } }, () => ({}), async (app) => {
      await invoke(app, 'set_setting', { key: 'asr.mainlandBaseUrl', value: `${base}/cn` });
      await invoke(app, 'asr_save_config', { config: { enabled: true, provider: 'dashscope', apiKey: 'sk-asr-key', model: 'qwen3-asr-flash', region: 'beijing', micDeviceId: '' } });
      await app.clickRole('button', 'New shell terminal');
      await app.typeInTerminal('echo ready\n');
      await app.waitScreen('the shell', (text) => text.includes('ready'));

      // Holds the voice button while the speech plays into the speech microphone; the recording
      // (from the source named) as the recogniser received it: MIME type and bytes of its data URL.
      const dictate = async (shotName: string, mic: { label: string; source: string }): Promise<{ mime: string; audio: Buffer }> => {
        const before = seen.filter((s) => s.url === RECOGNISE).length;
        await app.pressRole('button', 'Hold to talk');
        await unlessRefused(app, `the window to record from ${mic.label}`, () => pulse.recording(mic.source), 60000);
        await app.screenshot(shot(shotName));
        await pulse.play(speech);
        await app.release();
        const asked = await unlessRefused(app, 'the recognition request', async () => seen.filter((s) => s.url === RECOGNISE)[before], 60000);
        assert.equal(asked.auth, 'Bearer sk-asr-key');
        type Audio = { messages: { content: { type: string; input_audio: { data: string } }[] }[] };
        const part = (JSON.parse(asked.body) as Audio).messages[0].content[0];
        assert.equal(part.type, 'input_audio');
        const url = /^data:(audio\/[\w.+-]+);base64,([A-Za-z0-9+/]+=*)$/.exec(part.input_audio.data);
        assert.ok(url, `an audio data URL: ${part.input_audio.data.slice(0, 60)}`);
        return { mime: url[1], audio: Buffer.from(url[2], 'base64') };
      };

      // A recording decoded again by the page's own audio decoder: its length and loudest sample.
      const hear = async (audio: Buffer): Promise<{ seconds: number; peak: number }> => {
        assert.ok(audio.length > 4000, 'more than a header was recorded');
        const heard = await app.script<{ seconds: number; peak: number } | { error: string }>(
          `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
           return new OfflineAudioContext(1, 1, 16000).decodeAudioData(bytes.buffer).then(
             (b) => ({ seconds: b.duration, peak: b.getChannelData(0).reduce((m, v) => Math.max(m, Math.abs(v)), 0) }),
             (e) => ({ error: String(e) }));`,
          audio.toString('base64'),
        );
        assert.ok(!('error' in heard), `the recording decodes: ${JSON.stringify(heard)}`);
        assert.ok(heard.seconds > 0.5, `it lasts: ${heard.seconds} s`);
        return heard;
      };

      const first = await dictate('voice-recording', MICS.speech);
      assert.equal(first.mime, 'audio/mp4', 'WebKitGTK records AAC in MP4');
      const speechHeard = await hear(first.audio);
      assert.ok(speechHeard.peak > 0.05, `the speech is heard, not silence: peak ${speechHeard.peak}`);
      await app.waitScreen('the transcript typed into the shell', (text) => text.includes(TRANSCRIPT));
      await app.screenshot(shot('voice-typed'));

      // The page has recorded, so the settings list the microphones by name. The quiet one chosen
      // there is recorded from: silence, though the speech plays into the default one.
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });
      const mic = await waitFor('the microphone listed', () =>
        app.script<string | null>("return Array.from(document.querySelectorAll('option')).find((o) => o.textContent === arguments[0])?.value || null", MICS.quiet.label),
      );
      await app.click(`option[value="${mic}"]`);
      await app.clickRole('button', 'Save Speech recognition');
      await waitFor('the microphone saved', async () => (await invoke<{ micDeviceId: string }>(app, 'asr_get_config', {})).micDeviceId === mic);
      await app.clickRole('tab', 'Terminals');
      const second = await dictate('voice-recording-chosen-mic', MICS.quiet);
      assert.equal(second.mime, 'audio/mp4');
      const quietHeard = await hear(second.audio);
      assert.ok(quietHeard.peak < 0.01, `the quiet microphone was recorded: peak ${quietHeard.peak}`);
      await app.waitScreen('the second transcript typed', (text) => text.split(TRANSCRIPT).length === 3);
    });
  } finally {
    server.close();
    await pulse.stop();
  }
});

// Real key presses through the X server, as a person's keyboard gives them.
const xdotool = (...args: string[]) => runSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb().display } });

test('no key is taken from the desktop: a fresh install grabs none, chosen keys wait for a set-up recogniser, a start without one says what is missing', { skip: skip ?? false }, async () => {
  const { base, server } = await cloudStub();
  try {
    await withApp({}, () => ({}), async (app) => {
      assert.deepEqual(await invoke(app, 'voice_get_shortcuts', {}), { normal: [], assistant: [], history: [] });
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });
      await app.byRole('status', 'No global shortcut is registered: other applications get every key.');
      await app.screenshot(shot('settings-voice-shortcuts'));

      // F1 reaches the program in the focused terminal, not us.
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'New shell terminal');
      // The shell prints its prompt once it reads (the typed line itself shows "${P}dy"), then what came.
      const readKey = async (label: string, press: () => void, seen: RegExp): Promise<void> => {
        await app.typeInTerminal(`P=rea; read -rsn3 -p "\${P}dy-${label} " k; printf '=%q\\n' "$k"\n`);
        await app.waitScreen(`the shell reading for ${label}`, (text) => text.includes(`ready-${label} `));
        press();
        await app.waitScreen(`the key ${label} in the shell`, (text) => seen.test(text));
      };
      await readKey('f1', () => xdotool('key', 'F1'), /ready-f1 =\$'\\EOP'/);

      // Keys chosen without a recogniser key: nothing is registered, and the page says why.
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });
      await app.typeRole('textbox', 'Hold to talk (normal)', 'F1');
      await app.clickRole('button', 'Save Global shortcuts');
      await app.byRole('listitem', 'Not registered yet: speech recognition has no API key. Enter one above and save it; the shortcuts are registered then.', { role: 'list', name: 'Shortcut warnings' });
      await app.screenshot(shot('settings-voice-shortcuts-not-set-up'));
      await app.clickRole('tab', 'Terminals');
      await readKey('f1b', () => xdotool('key', 'F1'), /ready-f1b =\$'\\EOP'/);

      // The workbench's voice button without a recogniser: the refusal names what is missing.
      await app.pressRole('button', 'Hold to talk');
      await app.release();
      await app.waitMessage('the refusal in words', (m) => m === 'Voice input is not set up: speech recognition has no API key. Enter one in Settings → Voice input.');

      // Once set up, the chosen key is the workbench's: the shell no longer sees it.
      await invoke(app, 'set_setting', { key: 'asr.mainlandBaseUrl', value: `${base}/cn` });
      await invoke(app, 'asr_save_config', { config: { enabled: true, provider: 'dashscope', apiKey: 'sk-asr-key', model: 'qwen3-asr-flash', region: 'beijing', micDeviceId: '' } });
      await readKey('f1c', () => xdotool('key', 'F1', 'a', 'b', 'c'), /ready-f1c =abc/);
    });
  } finally {
    server.close();
  }
});
