// The chat area: the open Claude chats (each one headless `claude` child in the core), their
// status from `claude-stream:status` and their conversation from `claude-stream:batch`.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { blobBase64 } from '../../kit/base64';
import { clipboard } from '../terminals/api';
import { contentParts, sortFile, type Attachment } from './attachments';
import { applyItems, type ChatEntry } from './model';

export type ChatStatus = Reply<'ChatStatus'>;
export type ChatPhase = ChatStatus['phase'];

export interface ChatTab {
  key: string;
  cwd: string;
  status: ChatStatus | null;
  entries: ChatEntry[];
}

interface BatchPayload {
  sessionKey: string;
  generation: number;
  seq: number;
  items: unknown[];
}

export type ProcessUsage = Reply<'ChatProcessUsage'>;

export const chats = signal<ChatTab[]>([]);
export const activeKey = signal<string | null>(null);
// How many chat children live and what they cost, asked again at every status change.
export const usage = signal<ProcessUsage | null>(null);

function update(key: string, fn: (t: ChatTab) => ChatTab): void {
  chats.value = chats.value.map((t) => (t.key === key ? fn(t) : t));
}

listen<ChatStatus>('claude-stream:status', (s) => {
  const before = chats.value.find((c) => c.key === s.sessionKey)?.status?.claudeSessionId ?? null;
  update(s.sessionKey, (t) => ({ ...t, status: s }));
  // The chat is now on another Claude Code transcript (its first, a resume, a /clear): the session
  // tracker's log is told, so the chat's binding reads as a terminal's does.
  if (s.claudeSessionId && s.claudeSessionId !== before)
    void invoke('record_claude_chat_session_binding', { appSessionId: s.sessionKey, claudeSessionId: s.claudeSessionId, projectPath: s.cwd }).catch(report);
  void loadUsage();
});

export async function loadUsage(): Promise<void> {
  try {
    usage.value = await invoke('claude_chat_process_usage');
  } catch (e) {
    report(e);
  }
}

// The chats the core still holds that the page does not know (it was reloaded): they come back
// with their status, their conversation so far is not shown again.
export async function restoreChats(): Promise<void> {
  let all: ChatStatus[];
  try {
    all = await invoke('claude_chat_status', {});
  } catch (e) {
    report(e);
    return;
  }
  const known = new Set(chats.value.map((c) => c.key));
  const back = all.filter((s) => !known.has(s.sessionKey)).map((s) => ({ key: s.sessionKey, cwd: s.cwd, status: s, entries: [] }));
  if (!back.length) return;
  chats.value = [...chats.value, ...back];
  activeKey.value ??= back[0].key;
}
listen<BatchPayload>('claude-stream:batch', (b) =>
  update(b.sessionKey, (t) => {
    // A batch of a process older than the one the status names is stale.
    if (t.status && b.generation < t.status.generation) return t;
    return { ...t, entries: applyItems(t.entries, b.items) };
  }),
);

export function activeChat(): ChatTab | null {
  return chats.value.find((t) => t.key === activeKey.value) ?? null;
}

export async function startChat(cwd: string, permissionMode: string, model: string): Promise<boolean> {
  const key = `chat-${Date.now().toString(36)}`;
  chats.value = [...chats.value, { key, cwd, status: null, entries: [] }];
  activeKey.value = key;
  try {
    const status = await invoke('claude_chat_start', {
      req: { sessionKey: key, cwd, permissionMode, model: model || null, skipPermissions: permissionMode === 'bypassPermissions' },
    });
    update(key, (t) => ({ ...t, status }));
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

export async function send(key: string, text: string): Promise<boolean> {
  update(key, (t) => ({ ...t, entries: [...t.entries, { kind: 'user', text }] }));
  try {
    await invoke('claude_chat_send', { sessionKey: key, text });
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

// A message with pictures or files: the core reads the pictures' copies while sending, so they
// go once it is sent; a refused message keeps them for another try.
export async function sendContent(key: string, text: string, attached: readonly Attachment[]): Promise<boolean> {
  update(key, (t) => ({ ...t, entries: [...t.entries, { kind: 'user', text, attached: attached.map((a) => a.name) }] }));
  try {
    await invoke('claude_chat_send_content', { sessionKey: key, parts: contentParts(text, attached) });
  } catch (e) {
    report(e);
    return false;
  }
  await releaseImages(attached);
  return true;
}

// A chosen or dropped file as an attachment; a file that cannot go is said why, and gives null.
export async function attachFile(file: File): Promise<Attachment | null> {
  try {
    const sorted = sortFile(file.name, new Uint8Array(await file.arrayBuffer()));
    if (sorted.kind === 'refused') {
      report(sorted.why);
      return null;
    }
    if (sorted.kind === 'file') return { kind: 'file', name: file.name, text: sorted.text };
    const path = await invoke('save_clipboard_image', { imageBase64: await blobBase64(file), mimeType: sorted.mime });
    return { kind: 'image', name: file.name, path };
  } catch (e) {
    report(e);
    return null;
  }
}

// The picture on the desktop clipboard (the page may not read it itself), or null when there is none.
export async function attachPasted(): Promise<Attachment | null> {
  try {
    const image = await clipboard.readImage();
    if (image.status === 'data') return { kind: 'image', name: t('chat.attach.pasted'), path: image.path };
    if (image.status === 'failed') report(image.error);
  } catch (e) {
    report(e);
  }
  return null;
}

// The core's copies of pictures no longer wanted.
export async function releaseImages(attached: readonly Attachment[]): Promise<void> {
  const paths = attached.flatMap((a) => (a.kind === 'image' ? [a.path] : []));
  if (paths.length) await invoke('cleanup_clipboard_images', { filePaths: paths }).catch(report);
}

export async function interrupt(key: string): Promise<void> {
  await invoke('claude_chat_interrupt', { sessionKey: key }).catch(report);
}

export async function setModel(key: string, model: string): Promise<void> {
  await invoke('claude_chat_set_model', { sessionKey: key, model: model || null }).catch(report);
}

export async function setPermissionMode(key: string, mode: string): Promise<void> {
  await invoke('claude_chat_set_permission_mode', { sessionKey: key, mode }).catch(report);
}

export async function closeChat(key: string): Promise<void> {
  try {
    await invoke('claude_chat_close', { sessionKey: key, forget: true });
  } catch (e) {
    report(e);
    return;
  }
  chats.value = chats.value.filter((t) => t.key !== key);
  if (activeKey.value === key) activeKey.value = chats.value[0]?.key ?? null;
}
