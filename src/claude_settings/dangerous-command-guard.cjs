// Tarnlex dangerous-command guard: a PreToolUse hook of Claude Code for its Bash and PowerShell
// tools. This is the authoritative deployed copy: Tarnlex writes it into <Claude config>/hooks
// and rewrites it at every start, so edits here are lost. The front-end keeps the same list of
// patterns.
//
// A command that matches one of the destructive patterns below is put to the user through the
// Tarnlex window (a request file in the per-user exchange folder, answered by a response file);
// without an approval it is blocked with exit code 2. Only Node.js built-in modules are used.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const childProcess = require('child_process');

// Milliseconds. The window must take a request up within the pick-up limit (else it is not
// running), and answer within the answer limit counted from the request; Claude Code gives the
// whole hook 130 s.
const PICKUP_LIMIT_MS = 4000;
const ANSWER_LIMIT_MS = 120000;
const POLL_MS = 150;
const POPUP_LIMIT_MS = 280000;

// A whitespace-delimited token of one dash and letters, one of them `letter`.
const flagWith = (letter) => new RegExp('(^|\\s)-[a-z]*' + letter + '[a-z]*(\\s|$)', 'i');

const RULES = [
  {
    id: 'rm-no-preserve-root',
    label: 'rm 关闭根目录保护（--no-preserve-root），可删除整个系统',
    test: (c) => /--no-preserve-root\b/i.test(c) && /\brm\b/i.test(c),
  },
  {
    id: 'rm-rf',
    label: 'rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复',
    test: (c) =>
      /\brm\b/i.test(c) &&
      (flagWith('r').test(c) || /--recursive\b/i.test(c)) &&
      (flagWith('f').test(c) || /--force\b/i.test(c)),
  },
  {
    id: 'win-format',
    label: 'format 格式化磁盘分区，会清空整个盘',
    test: (c) => /\bformat\s+[a-z]:/i.test(c),
  },
  {
    id: 'mkfs',
    label: 'mkfs 重建文件系统，会清空目标设备',
    test: (c) => /\bmkfs\b/i.test(c),
  },
  {
    id: 'dd-to-device',
    label: 'dd 直接写入块设备（of=/dev/...），会覆盖磁盘数据',
    test: (c) => /\bdd\b/i.test(c) && /\bof=\/dev\//i.test(c),
  },
  {
    id: 'overwrite-device',
    label: '重定向写入块设备（> /dev/sd..），会破坏磁盘',
    test: (c) => />\s*\/dev\/(sd|nvme|hd|disk|vd)/i.test(c),
  },
  {
    id: 'fork-bomb',
    label: 'Fork 炸弹，会耗尽系统进程导致死机',
    test: (c) => /:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:/.test(c),
  },
  {
    id: 'sql-drop',
    label: 'SQL DROP/TRUNCATE，会删表/删库/清空表数据',
    test: (c) => /\b(drop\s+(table|database|schema)|truncate\s+table)\b/i.test(c),
  },
  {
    id: 'win-del-recursive',
    label: 'del /s 递归删除子目录下所有文件',
    test: (c) => /\bdel\b/i.test(c) && /(^|\s)\/s\b/i.test(c),
  },
  {
    id: 'win-rd-recursive',
    label: 'rd /s（rmdir /s）递归删除整个目录树',
    test: (c) => /\b(rd|rmdir)\b/i.test(c) && /(^|\s)\/s\b/i.test(c),
  },
  {
    id: 'ps-remove-recurse',
    label: '递归删除目录树（Remove-Item -Recurse / rm -r 等），删除整个目录',
    test: (c) =>
      (/\bRemove-Item\b/i.test(c) || /(^|[\s;|(&{])(rm|ri|rmdir|rd|del|erase)\b/i.test(c)) &&
      (/(^|\s)-recurse\b/i.test(c) || /(^|\s)-rec\b/i.test(c) || /(^|\s)-r\b/i.test(c)),
  },
  {
    id: 'ps-dotnet-delete',
    label: 'PowerShell 调用 .NET 删除方法（DeleteDirectory / Directory.Delete 等）',
    test: (c) => /\bFileSystem\]::Delete(Directory|File)/i.test(c) || /\bIO\.(Directory|File)\]::Delete\b/i.test(c),
  },
  {
    id: 'git-clean-force',
    label: 'git clean -fd 删除所有未跟踪文件/目录，不进回收站',
    test: (c) => /\bgit\s+clean\b/i.test(c) && flagWith('f').test(c) && flagWith('d').test(c),
  },
  {
    id: 'git-reset-hard',
    label: 'git reset --hard 丢弃所有未提交改动，不可恢复',
    test: (c) => /\bgit\s+reset\s+--hard\b/i.test(c),
  },
  {
    id: 'chmod-recursive-000',
    label: 'chmod -R 000 递归移除所有权限，会导致目录不可访问',
    test: (c) => /\bchmod\b/i.test(c) && /(^|\s)-R\b/.test(c) && /(^|\s)0{3}(\s|$)/.test(c),
  },
];

function matchRule(command) {
  const c = command.trim();
  if (c === '') return null;
  for (const rule of RULES) {
    try {
      if (rule.test(c)) return rule;
    } catch (_) {
      // A rule that throws does not match.
    }
  }
  return null;
}

function sleepMs(ms) {
  try {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  } catch (_) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      // busy wait where Atomics.wait is unavailable
    }
  }
}

function removeQuietly(file) {
  try {
    fs.unlinkSync(file);
  } catch (_) {
    // already gone
  }
}

// The per-user exchange folder, computed the same way by the application.
function exchangeDir() {
  if (process.platform === 'win32') return path.join(os.tmpdir(), 'tarnlex-danger-guard');
  const runtime = process.env.XDG_RUNTIME_DIR;
  if (runtime && path.isAbsolute(runtime)) return path.join(runtime, 'tarnlex-danger-guard');
  return path.join('/tmp', 'tarnlex-danger-guard-' + process.getuid());
}

// The folder, created 0700 when missing. Anything another user could have made or could reach
// (a link, a folder of someone else, rights for group or others) is refused: requests there
// could be read or answered by them.
function openExchangeDir() {
  const dir = exchangeDir();
  try {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  } catch (_) {
    // checked below
  }
  if (process.platform !== 'win32') {
    const st = fs.lstatSync(dir);
    if (!st.isDirectory() || st.uid !== process.getuid() || (st.mode & 0o077) !== 0) {
      throw new Error('unsafe exchange folder ' + dir);
    }
  }
  return dir;
}

// true or false once the window answered; undefined when it gave no answer.
function askApplication(command, label) {
  try {
    const dir = openExchangeDir();
    const id = crypto.randomBytes(8).toString('hex');
    const requestTmp = path.join(dir, id + '.req.tmp');
    const request = path.join(dir, id + '.req.json');
    const response = path.join(dir, id + '.res.json');
    const body = JSON.stringify({
      id,
      command,
      label,
      sessionId: process.env.TARNLEX_SESSION_ID || '',
      ts: Date.now(),
    });
    const start = Date.now();
    fs.writeFileSync(requestTmp, body, { encoding: 'utf8', mode: 0o600, flag: 'wx' });
    fs.renameSync(requestTmp, request);
    let takenUp = false;
    while (Date.now() - start < ANSWER_LIMIT_MS) {
      if (fs.existsSync(response)) {
        const answer = JSON.parse(fs.readFileSync(response, 'utf8'));
        removeQuietly(response);
        removeQuietly(request);
        return Boolean(answer) && answer.approved === true;
      }
      if (!takenUp && !fs.existsSync(request)) takenUp = true;
      if (!takenUp && Date.now() - start > PICKUP_LIMIT_MS) {
        removeQuietly(request);
        return undefined;
      }
      sleepMs(POLL_MS);
    }
    removeQuietly(request);
    return undefined;
  } catch (_) {
    return undefined;
  }
}

// The native question; only Windows has one, everywhere else the answer is no.
function askPopup(command, label) {
  if (process.platform !== 'win32') return false;
  const message =
    '⚠️ 检测到危险命令，是否允许执行？\n\n' +
    '类型：' + label + '\n\n' +
    '命令：\n' + command + '\n\n' +
    '【是】= 执行    【否】= 取消（不执行，默认）';
  // Base64 of UTF-16LE: the command text never meets PowerShell's quoting.
  const encoded = Buffer.from(message, 'utf16le').toString('base64');
  const script =
    "$m=[Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('" + encoded + "'));" +
    '$w=New-Object -ComObject WScript.Shell;' +
    "$r=$w.Popup($m,0,'危险命令防护',308);" +
    'if($r -eq 6){exit 0}else{exit 1}';
  try {
    const run = childProcess.spawnSync('powershell', ['-NoProfile', '-Command', script], {
      timeout: POPUP_LIMIT_MS,
      windowsHide: true,
      stdio: 'ignore',
    });
    return !run.error && run.status === 0;
  } catch (_) {
    return false;
  }
}

function refusal(command, label) {
  return (
    '🛑 该删除已被「危险命令防护」拦截，用户未批准执行。\n' +
    '命中规则：' + label +
    '\n命令：' + command + '\n\n' +
    '【重要，必须遵守】不要再尝试用其它命令（rmdir / del / Remove-Item / 先移动再删 / 写脚本删除 等）' +
    '绕过或换方式完成同一删除——这会违背用户的意图。请立即停下，向用户说明该操作已被拦截，' +
    '并询问用户下一步怎么做（要删请让用户自行确认执行、改用别的方式、或放弃本次删除）。'
  );
}

function main() {
  let input;
  try {
    input = JSON.parse(fs.readFileSync(0, 'utf8'));
  } catch (_) {
    return 0;
  }
  const command = input && input.tool_input ? input.tool_input.command : undefined;
  if (typeof command !== 'string' || command === '') return 0;
  const rule = matchRule(command);
  if (!rule) return 0;
  let approved = askApplication(command, rule.label);
  if (approved === undefined) approved = askPopup(command, rule.label);
  if (approved) return 0;
  process.stderr.write(refusal(command, rule.label));
  return 2;
}

process.exitCode = main();
