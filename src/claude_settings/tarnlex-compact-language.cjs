// Tarnlex compact-language hook: a PreCompact hook of Claude Code. Deployed automatically by
// Tarnlex into <Claude config>/hooks; do not edit it by hand, it is overwritten.
//
// Claude Code appends what a PreCompact hook prints to its (English) instructions for the
// summary that replaces the conversation. Without this, the summary and the replies after it
// drift into English; this asks for the summary in the configured reply language. Only Node.js
// built-in modules are used, and it always exits 0: exit code 2 would block the compaction.
'use strict';

const fs = require('fs');
const path = require('path');

// The `language` of one settings file, or null when the file does not give a usable one.
function languageOf(file) {
  try {
    let text = fs.readFileSync(file, 'utf8');
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    const value = JSON.parse(text).language;
    if (typeof value !== 'string') return null;
    const language = value.trim();
    if (language === '' || /[\u0000-\u001f\u007f]/.test(language)) return null;
    return language;
  } catch (_) {
    return null;
  }
}

// Claude Code's own precedence: the project's local and shared settings, then the user settings
// of the configuration folder this script was deployed into (CLAUDE_CONFIG_DIR is not consulted:
// the hook process of a named instance need not carry it).
function configuredLanguage(cwd) {
  const candidates = [];
  if (cwd) {
    candidates.push(path.join(cwd, '.claude', 'settings.local.json'));
    candidates.push(path.join(cwd, '.claude', 'settings.json'));
  }
  candidates.push(path.join(__dirname, '..', 'settings.json'));
  for (const file of candidates) {
    const language = languageOf(file);
    if (language) return language;
  }
  return null;
}

function run(input) {
  let cwd = '';
  try {
    const parsed = JSON.parse(input);
    if (parsed && typeof parsed.cwd === 'string') cwd = parsed.cwd;
  } catch (_) {
    // no project folder
  }
  const lang = configuredLanguage(cwd);
  if (!lang) return;
  process.stdout.write(
    `Write the entire summary in ${lang}: every section heading, explanation, task and next step. ` +
      "When listing the user's messages, quote them verbatim in their original language instead of translating them. " +
      'Keep code identifiers, file paths, commands and error messages in their original form.'
  );
}

let input = '';
let done = false;
function finish() {
  if (done) return;
  done = true;
  try {
    run(input);
  } catch (_) {
    // never block the compaction
  }
  process.exitCode = 0;
}
try {
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    input += chunk;
  });
  process.stdin.on('end', finish);
  process.stdin.on('error', finish);
} catch (_) {
  finish();
}
