// Push-to-talk: the microphone the settings name, recorded while a button or a global shortcut is
// held, then recognised by the core and delivered — into the active terminal from the workbench
// button, or pasted into the focused application from a global shortcut. Polish and the
// assistant apply when switched on; every dictation is offered to the history.
import { signal } from '@preact/signals';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { blobBase64 } from '../../kit/base64';
import { terminals } from '../terminals/terminals';
import { asr, inject, polish, recordHistory } from './store';

export type Mode = 'normal' | 'assistant';
export type Target = 'terminal' | 'focused';

export const recording = signal<null | { mode: Mode; target: Target }>(null);
export const busy = signal(false);

const SAMPLE_RATE = 16000;
let recorder: MediaRecorder | null = null;
let chunks: Blob[] = [];
let context = '';

// What stops a dictation before it starts, said in words: voice input off, no recogniser key,
// no microphone (WebKit's own texts, such as "Invalid constraint", name none of these).
export function startRefusal(config: { enabled: boolean; apiKey: string }): string | null {
  if (!config.enabled) return t('voice.startOff');
  if (!config.apiKey.trim()) return t('voice.startNoKey');
  return null;
}

export function microphoneFailure(e: unknown, chosenMic: boolean): string {
  const name = e instanceof Error || e instanceof DOMException ? e.name : '';
  if (name === 'NotFoundError') return t('voice.noMicrophone');
  if (name === 'OverconstrainedError') return chosenMic ? t('voice.micGone') : t('voice.noMicrophone');
  if (name === 'NotAllowedError' || name === 'SecurityError') return t('voice.micRefused');
  if (name === 'NotReadableError' || name === 'AbortError') return t('voice.micBusy');
  return t('voice.micFailed', { error: e instanceof Error ? e.message : String(e) });
}

async function openMicrophone(audio: MediaTrackConstraints, chosenMic: boolean): Promise<MediaStream> {
  if (!navigator.mediaDevices?.getUserMedia) throw new Error(t('voice.noMicrophone'));
  try {
    return await navigator.mediaDevices.getUserMedia({ audio, video: false });
  } catch (e) {
    throw new Error(microphoneFailure(e, chosenMic));
  }
}

export async function start(mode: Mode, target: Target): Promise<void> {
  if (recording.value) return;
  recording.value = { mode, target };
  try {
    const config = await asr.get();
    const refusal = startRefusal(config);
    if (refusal) throw new Error(refusal);
    // The assistant works on what the user selected before speaking.
    context = mode === 'assistant' && target === 'focused' ? await inject.grab().catch(() => '') : '';
    // WebKitGTK's recorder takes its sample rate from the track's settings, which stay unset (and
    // the recording empty) unless the page asks for one; 16 kHz is what speech recognition wants.
    const audio: MediaTrackConstraints = { sampleRate: SAMPLE_RATE, ...(config.micDeviceId ? { deviceId: { exact: config.micDeviceId } } : {}) };
    const stream = await openMicrophone(audio, !!config.micDeviceId);
    chunks = [];
    recorder = new MediaRecorder(stream);
    recorder.ondataavailable = (e) => {
      if (e.data.size > 0) chunks.push(e.data);
    };
    recorder.start();
  } catch (e) {
    recording.value = null;
    recorder = null;
    report(e);
  }
}

export async function stop(): Promise<void> {
  const current = recording.value;
  const active = recorder;
  recording.value = null;
  recorder = null;
  if (!current || !active) return;
  const finished = new Promise<void>((resolve) => (active.onstop = () => resolve()));
  active.stop();
  active.stream.getTracks().forEach((track) => track.stop());
  await finished;
  const blob = new Blob(chunks, { type: active.mimeType || 'audio/webm' });
  // A recorder that could not run hands over nothing instead of failing; the user hears of it.
  if (blob.size === 0) return toast(t('voice.nothingRecorded'), 'error');
  busy.value = true;
  try {
    const raw = await asr.transcribe(await blobBase64(blob), blob.type.split(';')[0] || 'audio/webm');
    await deliver(raw, current.mode, current.target);
  } catch (e) {
    report(e);
  } finally {
    busy.value = false;
  }
}

// The recognised text after polish or the assistant (when switched on), put where it belongs.
export async function deliver(raw: string, mode: Mode, target: Target): Promise<void> {
  if (!raw.trim()) return;
  const settings = await polish.get();
  let text = raw;
  if (mode === 'assistant') text = await polish.assistant(raw, context);
  else if (settings.enabled) text = await polish.text(raw);
  if (target === 'terminal') await terminals.insert(text);
  else await inject.text(text);
  await recordHistory(raw, text, target === 'terminal' ? 'inApp' : 'hotkey', settings.enabled ? settings.skillId : null, settings.enabled).catch(report);
}

// The global shortcuts of the desktop: "start" on press, "stop" on release.
for (const [event, mode] of [['voice:global-hotkey', 'normal'], ['voice:global-assistant-hotkey', 'assistant']] as const) {
  listen<string>(event, (state) => void (state === 'start' ? start(mode, 'focused') : stop()));
}
