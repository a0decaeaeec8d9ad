// Settings → Voice input: the recogniser (region, key, model, microphone, a test), the global
// shortcuts (the core's warnings shown as they come), polish with the skill choice and a test,
// and the prompt suggestions' service. Each section saves on its own button.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { errorText, report } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { desktopSession, loadDesktopSession } from '../../app/desktop-session';
import { coreText, isCoreText } from '../../ipc/core-texts';
import { CheckField, FieldRow, SelectField, TextField } from '../../kit/fields';
import { Loading } from '../../kit/States';
import { asr, listText, parseList, polish, shortcuts, suggestions, type AsrConfig, type SuggestionConfig, type VoicePolishConfig, type VoiceSkill } from './store';

function Secret(p: { label: string; value: string; onInput: (v: string) => void }) {
  return (
    <label class="field">
      <span class="label">{p.label}</span>
      <input type="password" autocomplete="off" value={p.value} onInput={(e) => p.onInput(e.currentTarget.value)} />
    </label>
  );
}

// A section's save and test buttons with the outcome of the last test beside them.
function Actions(p: { what: string; save: () => Promise<unknown>; test?: () => Promise<unknown> }) {
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<unknown>, ok: string) => {
    setBusy(true);
    try {
      await fn();
      setOutcome({ ok: true, text: ok });
    } catch (e) {
      setOutcome({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <FieldRow>
      <button class="primary" disabled={busy} aria-label={t('voice.save', { what: p.what })} onClick={() => void run(p.save, t('settings.saved', { what: p.what }))}>
        {t('voice.saveShort')}
      </button>
      {p.test && (
        <button disabled={busy} aria-label={t('voice.test', { what: p.what })} onClick={() => void run(p.test!, t('voice.testOk'))}>
          {t('voice.testShort')}
        </button>
      )}
      {outcome && (
        <span role="status" class={outcome.ok ? 'ok' : 'error'}>
          {outcome.text}
        </span>
      )}
    </FieldRow>
  );
}

function Section(p: { title: string; children: ComponentChildren }) {
  return (
    <section class="settings-section" aria-label={p.title}>
      <h3>{p.title}</h3>
      {p.children}
    </section>
  );
}

function useLoaded<T>(load: () => Promise<T>): [T | null, (v: T) => void] {
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    load().then(setValue, report);
  }, []);
  return [value, setValue];
}

function Speech() {
  const [c, setC] = useLoaded(asr.get);
  const [mics, setMics] = useState<MediaDeviceInfo[]>([]);
  useEffect(() => {
    // Until the page has recorded once, WebKit lists one unnamed placeholder without an id.
    navigator.mediaDevices?.enumerateDevices().then((all) => setMics(all.filter((d) => d.kind === 'audioinput' && d.deviceId)), () => setMics([]));
  }, []);
  if (!c) return <Loading />;
  const put = (patch: Partial<AsrConfig>) => setC({ ...c, ...patch });
  return (
    <Section title={t('voice.speech')}>
      <CheckField label={t('voice.enabled')} checked={c.enabled} onChange={(v) => put({ enabled: v })} />
      <SelectField
        label={t('voice.region')}
        value={c.region}
        options={[
          { value: 'beijing', label: t('voice.region.beijing') },
          { value: 'singapore', label: t('voice.region.singapore') },
        ]}
        onChange={(v) => put({ region: v })}
      />
      <Secret label={t('voice.apiKey')} value={c.apiKey} onInput={(v) => put({ apiKey: v })} />
      <TextField label={t('voice.model')} value={c.model} onInput={(v) => put({ model: v })} mono />
      <SelectField
        label={t('voice.mic')}
        value={c.micDeviceId}
        options={[{ value: '', label: t('voice.micDefault') }, ...mics.map((m) => ({ value: m.deviceId, label: m.label || m.deviceId }))]}
        onChange={(v) => put({ micDeviceId: v })}
      />
      <Actions what={t('voice.speech')} save={() => asr.save(c)} test={() => asr.test(c)} />
    </Section>
  );
}

type ShortcutList = 'normal' | 'assistant' | 'history';

// The core's notes on why nothing was registered, in the page's language; other warnings as they come.
function warningText(w: string): string {
  if (isCoreText(w, 'voiceShortcutsNotSetUp')) return t('voice.shortcutsNotSetUp');
  if (isCoreText(w, 'voiceShortcutsOff')) return t('voice.shortcutsVoiceOff');
  return coreText(w);
}

// Said before anything is typed: a session without global keys (Wayland) takes none of them, and
// lets no application type into another's window.
function SessionLimits() {
  const session = desktopSession.value;
  useEffect(() => void loadDesktopSession().catch(report), []);
  if (!session || (session.globalShortcuts && session.typesIntoOtherWindows)) return null;
  return (
    <p class="session-limits" role="note" aria-label={t('voice.sessionLimits')}>
      {!session.globalShortcuts && t('voice.noGlobalKeys')} {!session.typesIntoOtherWindows && t('voice.noTypingElsewhere')}
    </p>
  );
}

function Shortcuts() {
  const [c] = useLoaded(shortcuts.get);
  // The fields keep what was typed ("F1, " on the way to "F1, F2"); the lists are read at save.
  const [texts, setTexts] = useState<Partial<Record<ShortcutList, string>>>({});
  const [warnings, setWarnings] = useState<string[]>([]);
  if (!c) return <Loading />;
  const none = !texts.normal && !texts.assistant && !texts.history && !c.normal.length && !c.assistant.length && !c.history.length;
  const text = (key: ShortcutList) => texts[key] ?? listText(c[key]);
  const field = (key: ShortcutList) => (
    <TextField label={t(`voice.shortcut.${key}` as MessageKey)} value={text(key)} onInput={(v) => setTexts({ ...texts, [key]: v })} mono />
  );
  const edited = () => ({ ...c, normal: parseList(text('normal')), assistant: parseList(text('assistant')), history: parseList(text('history')) });
  return (
    <Section title={t('voice.shortcuts')}>
      <SessionLimits />
      <p class="field-hint">{t('voice.shortcutsTaken')}</p>
      <p class="field-hint">{t('voice.shortcutsHint')}</p>
      {none && (
        <p class="muted" role="status">
          {t('voice.shortcutsNone')}
        </p>
      )}
      {field('normal')}
      {field('assistant')}
      {field('history')}
      <Actions what={t('voice.shortcuts')} save={() => shortcuts.save(edited()).then(setWarnings)} />
      {warnings.length > 0 && (
        <ul class="warnings" aria-label={t('voice.shortcutWarnings')}>
          {warnings.map((w) => (
            <li key={w}>{warningText(w)}</li>
          ))}
        </ul>
      )}
    </Section>
  );
}

// A built-in skill's name and description come from the core in the page's language; a skill a
// person wrote is shown in the person's words.
function skillLabel(s: VoiceSkill): string {
  const said = (text: string) => (s.builtin ? coreText(text) : text);
  return `${said(s.name)} — ${said(s.description)}`;
}

function Polish() {
  const [c, setC] = useLoaded(polish.get);
  const [skills] = useLoaded<VoiceSkill[]>(polish.skills);
  if (!c || !skills) return <Loading />;
  const put = (patch: Partial<VoicePolishConfig>) => setC({ ...c, ...patch });
  const known = skills.some((s) => s.id === c.skillId);
  return (
    <Section title={t('voice.polish')}>
      <CheckField label={t('voice.polishEnabled')} checked={c.enabled} onChange={(v) => put({ enabled: v })} />
      <TextField label={t('voice.baseUrl')} value={c.baseUrl} onInput={(v) => put({ baseUrl: v })} mono />
      <Secret label={t('voice.apiKey')} value={c.apiKey} onInput={(v) => put({ apiKey: v })} />
      <TextField label={t('voice.model')} value={c.model} onInput={(v) => put({ model: v })} mono />
      <SelectField
        label={t('voice.skill')}
        value={c.skillId}
        options={[...skills.map((s) => ({ value: s.id, label: skillLabel(s) })), ...(known ? [] : [{ value: c.skillId, label: c.skillId }])]}
        onChange={(v) => put({ skillId: v })}
      />
      <TextField label={t('voice.memory')} value={c.userMemory} onInput={(v) => put({ userMemory: v })} multiline rows={3} />
      <Actions what={t('voice.polish')} save={() => polish.save(c)} test={() => polish.test(c)} />
    </Section>
  );
}

function Suggestions() {
  const [c, setC] = useLoaded(suggestions.get);
  if (!c) return <Loading />;
  const put = (patch: Partial<SuggestionConfig>) => setC({ ...c, ...patch });
  return (
    <Section title={t('suggest.title')}>
      <CheckField label={t('suggest.enabled')} checked={c.enabled} onChange={(v) => put({ enabled: v })} />
      <TextField label={t('voice.baseUrl')} value={c.baseUrl} onInput={(v) => put({ baseUrl: v })} mono />
      <Secret label={t('voice.apiKey')} value={c.apiKey} onInput={(v) => put({ apiKey: v })} />
      <TextField label={t('voice.model')} value={c.model} onInput={(v) => put({ model: v })} mono />
      <SelectField
        label={t('suggest.count')}
        value={String(Math.min(6, Math.max(1, c.count)))}
        options={['1', '2', '3', '4', '5', '6'].map((n) => ({ value: n, label: n }))}
        onChange={(v) => put({ count: Number(v) })}
      />
      <TextField label={t('suggest.extra')} value={c.extraInstructions} onInput={(v) => put({ extraInstructions: v })} multiline rows={2} />
      <Actions what={t('suggest.title')} save={() => suggestions.save(c)} test={() => suggestions.test(c)} />
    </Section>
  );
}

export function VoicePage() {
  return (
    <>
      <Speech />
      <Shortcuts />
      <Polish />
      <Suggestions />
    </>
  );
}
