// The core's own texts the page acts on. The page never branches on any other text of the core;
// each entry names the source file that says it, and a unit test checks it is still said there.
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
  // An install's coded failures, each followed by its values as JSON: the local Node.js is older
  // than the package needs; the tool installed but its "--version" fails; the user stopped it.
  nodeTooOld: { text: 'NODE_TOO_OLD', source: 'src/providers/install/npm_install.h', match: 'prefix' },
  toolCannotRun: { text: 'TOOL_CANNOT_RUN', source: 'src/providers/install/npm_install.h', match: 'prefix' },
  installStopped: { text: 'INSTALL_STOPPED', source: 'src/providers/install/npm_install.h', match: 'prefix' },
} as const satisfies Record<string, CoreText>;

export type CoreTextName = keyof typeof CORE_TEXTS;

export function isCoreText(message: string, ...names: CoreTextName[]): boolean {
  return names.some((n) => {
    const t: CoreText = CORE_TEXTS[n];
    if (t.match === 'prefix') return message.startsWith(t.text);
    return t.match === 'whole' ? message === t.text : message.endsWith(t.text);
  });
}
