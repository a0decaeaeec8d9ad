// The core's texts, in two parts. CORE_TEXTS: the few the page acts on (it never branches on any
// other text of the core); each names the source file that says it, and a unit test checks it is
// still said there. SAID: the texts the core shows a person, by the code the core says them with
// (`core::say(code, zh, values)`, src/core/say.h), one file per area under core-texts/. The core
// sends the Chinese text, which callers that show text as it is keep; `coreText` recognises it by
// the entry's Chinese template, takes the values back out and gives the entry's text in the page's
// language. A unit test reads every say(...) of the core and fails while one has no entry here
// with the same template and an English text with the same holes.
import { lang, type Lang } from '../i18n';
import { AREAS } from './core-texts/areas';

interface CoreText {
  text: string;
  source: string;
  // 'suffix': the core puts a name or id before the text; 'prefix': details follow it.
  match: 'whole' | 'suffix' | 'prefix';
}

export const CORE_TEXTS = {
  // A pty_read of the in-process back end that waited its full time and got nothing: read again.
  readTimeout: { text: 'read timeout', source: 'src/pty/in_process_backend.cpp', match: 'whole' },
  // The terminal's output has ended.
  eof: { text: 'EOF', source: 'src/pty/in_process_backend.cpp', match: 'whole' },
  // A remote terminal's connection ended under it (its program may go on on the host, in tmux).
  remoteLost: { text: 'CONNECTION LOST', source: 'src/ssh/remote_pty.h', match: 'whole' },
  // The in-process back end does not know the terminal (also how the page tells the back ends apart).
  unavailablePid: { text: 'Unavailable pid', source: 'src/pty/in_process_backend.cpp', match: 'whole' },
  // The PTY host connection is down and being rebuilt.
  hostDown: { text: 'pty-host 连接断开（重连中）', source: 'src/pty/rpc_client.h', match: 'whole' },
  // The host no longer knows the terminal ("pty id 7 not found", "session 7 not found").
  hostForgot: { text: ' not found', source: 'src/pty/rpc_backend.cpp', match: 'suffix' },
  // A git write or network command refused in a project the user has not trusted.
  gitUntrusted: { text: '[GIT_UNTRUSTED]', source: 'src/git/trust.h', match: 'prefix' },
  // No IntelliJ IDEA launcher was found, or the stored one no longer starts.
  ideaNotFound: { text: 'IDEA_NOT_FOUND', source: 'src/files/ide.cpp', match: 'whole' },
  ideaPathInvalid: { text: 'IDEA_PATH_INVALID', source: 'src/files/ide.cpp', match: 'whole' },
  // The global voice shortcuts were not registered: voice input is off, or has no API key yet.
  voiceShortcutsOff: { text: '语音功能已关闭，全局语音快捷键未注册（在「设置 → 语音输入」启用后会自动恢复）', source: 'src/voice/shortcuts.h', match: 'whole' },
  voiceShortcutsNotSetUp: { text: '语音识别尚未设置（没有 API Key），全局语音快捷键未注册（填好并保存后会自动注册）', source: 'src/voice/shortcuts.h', match: 'whole' },
  // A Claude Code login whose refresh token is recorded as expired: switching to it takes `force`.
  oauthRefreshExpired: { text: '[OAUTH_REFRESH_EXPIRED]', source: 'src/api_config/claude_oauth.cpp', match: 'prefix' },
  // An install's coded failures, each followed by its values as JSON: the local Node.js is older
  // than the package needs; the tool installed but its "--version" fails; the user stopped it;
  // npm failed (its failure in one sentence, and npm's log).
  nodeTooOld: { text: 'NODE_TOO_OLD', source: 'src/providers/install/npm_install.h', match: 'prefix' },
  toolCannotRun: { text: 'TOOL_CANNOT_RUN', source: 'src/providers/install/npm_install.h', match: 'prefix' },
  installStopped: { text: 'INSTALL_STOPPED', source: 'src/providers/install/npm_install.h', match: 'prefix' },
  installFailed: { text: 'INSTALL_FAILED', source: 'src/providers/install/npm_install.h', match: 'prefix' },
} as const satisfies Record<string, CoreText>;

export type CoreTextName = keyof typeof CORE_TEXTS;

export function isCoreText(message: string, ...names: CoreTextName[]): boolean {
  return names.some((n) => {
    const t: CoreText = CORE_TEXTS[n];
    if (t.match === 'prefix') return message.startsWith(t.text);
    return t.match === 'whole' ? message === t.text : message.endsWith(t.text);
  });
}

// One text of the core in both languages; `{name}` holes stand for the values, in the core's order.
export interface Said {
  zh: string;
  en: string;
}
export type SaidTable = Record<string, Said>;

export const SAID: SaidTable = Object.assign({}, ...AREAS);

interface Matcher {
  code: string;
  holes: string[];
  re: RegExp;
  literal: number;
}

const HOLE = /\{(\w+)\}/g;
let matchers: Matcher[] | null = null;

// Longer fixed wording first, so "项目文件夹不是文件夹: {path}" is not taken for a shorter text.
function table(): Matcher[] {
  if (matchers) return matchers;
  matchers = Object.entries(SAID).map(([code, said]) => {
    const holes = [...said.zh.matchAll(HOLE)].map((m) => m[1]);
    const parts = said.zh.split(HOLE).filter((_, i) => i % 2 === 0);
    const escaped = parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    return { code, holes, re: new RegExp(`^${escaped.join('([\\s\\S]*?)')}$`), literal: parts.join('').length };
  });
  matchers.sort((a, b) => b.literal - a.literal);
  return matchers;
}

// The code and values of a text the core said, or null for any other text.
export function recognise(text: string): { code: string; values: Record<string, string> } | null {
  for (const m of table()) {
    const found = m.re.exec(text);
    if (!found) continue;
    const values: Record<string, string> = {};
    m.holes.forEach((hole, i) => (values[hole] = found[i + 1]));
    return { code: m.code, values };
  }
  return null;
}

// The text in the given language; a value that is itself a text of the core is put in it too
// ("安装失败: 项目文件夹不存在: /p"). Any other text comes back as it is.
export function sayIn(text: string, language: Lang, depth = 0): string {
  const found = depth < 4 ? recognise(text) : null;
  if (!found) return text;
  const template = language === 'en' ? SAID[found.code].en : SAID[found.code].zh;
  return template.replace(HOLE, (whole, name: string) =>
    name in found.values ? sayIn(found.values[name], language, depth + 1) : whole,
  );
}

// A text of the core as the user reads it, in the page's language.
export function coreText(text: string): string {
  return sayIn(text, lang.value);
}
