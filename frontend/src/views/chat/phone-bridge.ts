// The phone's requests to the desktop's chat views, relayed by the phone gateway: send or type a
// text, stop the running turn, or open a session. Every request that carries an id gets exactly
// one answer ("remote:chat-bridge-result"); the gateway waits a few seconds for it.
import { signal } from '@preact/signals';

import { showView } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { setWorkspace, workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { invokeShell, listen } from '../../ipc/invoke';
import { appSessions, selectedKey } from '../sessions/store';
import { activeKey, chats, interrupt, send, type ChatTab } from './store';

// What the desktop answers the phone with: the gateway hands these texts on as they are.
export const NO_CHAT_VIEW = '这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）';
export const NO_CHAT_VIEW_SHORT = '这条会话当前没有聊天视图在驱动';
export const MISSING_SESSION_OR_TEXT = '请求缺少 sessionId 或正文';
export const MISSING_SESSION = '请求缺少 sessionId';

interface SendRequest {
  reqId?: string;
  sessionId?: string;
  text?: string;
  submit?: boolean;
}

// A text the phone asked to put into a chat's input without sending it, by chat key.
export const phoneDrafts = signal<Record<string, string>>({});

function answer(reqId: string, ok: boolean, detail: string | null = null): void {
  invokeShell('plugin:event|emit', { event: 'remote:chat-bridge-result', payload: { req_id: reqId, ok, detail } }).catch(report);
}

// The chat that drives the session: the tab named by it, or the one running its tool session.
export function chatFor(sessionId: string): ChatTab | null {
  const cli = appSessions.value.find((s) => s.id === sessionId)?.claude_session_id ?? null;
  return chats.value.find((c) => c.key === sessionId || (cli !== null && c.status?.claudeSessionId === cli)) ?? null;
}

// The notice's text: at most 40 UTF-16 units of what the phone sent.
export function preview(text: string): string {
  return text.length > 40 ? `${text.slice(0, 40)}…` : text;
}

export function onSend(r: SendRequest): void {
  if (!r?.reqId) return;
  if (!r.sessionId || !r.text) return answer(r.reqId, false, MISSING_SESSION_OR_TEXT);
  const chat = chatFor(r.sessionId);
  if (!chat) return answer(r.reqId, false, NO_CHAT_VIEW);
  if (r.submit === false) {
    phoneDrafts.value = { ...phoneDrafts.value, [chat.key]: r.text };
  } else {
    void send(chat.key, r.text);
  }
  toast(t('phone.sentFromPhone', { text: preview(r.text) }));
  answer(r.reqId, true);
}

export function onInterrupt(r: { reqId?: string; sessionId?: string }): void {
  if (!r?.reqId) return;
  if (!r.sessionId) return answer(r.reqId, false, MISSING_SESSION);
  const chat = chatFor(r.sessionId);
  if (!chat) return answer(r.reqId, false, NO_CHAT_VIEW_SHORT);
  void interrupt(chat.key);
  answer(r.reqId, true);
}

export function onActivate(sessionId: string): void {
  const row = appSessions.value.find((s) => s.id === sessionId);
  if (!row) {
    console.info(`[remote] activate: no session ${sessionId} in the list`);
    return;
  }
  const where = row.workspace_id || 'local';
  if (where !== workspace.value) setWorkspace(where);
  const chat = chatFor(sessionId);
  if (chat) {
    activeKey.value = chat.key;
    showView('chat');
    return;
  }
  selectedKey.value = `app:${sessionId}`;
  showView('sessions');
}

export function wirePhoneBridge(): void {
  listen<SendRequest>('remote:chat-bridge-send', onSend);
  listen<{ reqId?: string; sessionId?: string }>('remote:chat-bridge-interrupt', onInterrupt);
  listen<string>('remote:activate-session', onActivate);
}
