/*
 * Holds the text of a Node script that turns the JSON a session-start hook passes on standard
 * input into one line of a log file. The script starts itself again under flock with
 * --append-locked, and that second run only copies its input to the log.
 */
#include "startup/recorder_script.h"

namespace tarnlex::startup {

// Appends under the same flock the application takes to trim the log, through util-linux
// flock(1) since Node has no flock of its own; without it the plain append still happens.
const std::string& recorder_script() {
    // Built once on the first call, so the returned reference stays valid for later callers. In
    // the script, input that does not parse becomes an empty object and fields that are not
    // strings become "", so a line is still written. The lock is waited for up to 5 seconds and
    // the whole child up to 10; any status but 0 leads to the unlocked append.
    static const std::string script = R"JS(// Tarnlex SessionStart hook recorder: appends one line per Claude Code session start.
// Managed automatically by Tarnlex and rewritten at every start; local edits do not survive.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const childProcess = require('child_process');

function logPath() {
  const dir = process.env.CLAUDE_CONFIG_DIR ? process.env.CLAUDE_CONFIG_DIR : path.join(os.homedir(), '.claude');
  return path.join(dir, '.tarnlex-claude-sessions.jsonl');
}

function main() {
  if (process.argv[2] === '--append-locked') {
    fs.appendFileSync(logPath(), fs.readFileSync(0, 'utf8'));
    return;
  }
  let input = {};
  try { input = JSON.parse(fs.readFileSync(0, 'utf8')); } catch (_) { input = {}; }
  if (!input || typeof input !== 'object') input = {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const record = {
    app_session_id: text(process.env.TARNLEX_APP_SESSION),
    session_id: text(input.session_id),
    cwd: text(input.cwd),
    source: text(input.source),
    transcript_path: text(input.transcript_path),
    ts: Date.now(),
  };
  const line = JSON.stringify(record) + '\n';
  let done = false;
  try {
    const r = childProcess.spawnSync('flock', ['-x', '-w', '5', logPath() + '.lock', process.execPath, __filename, '--append-locked'],
      { input: line, stdio: ['pipe', 'ignore', 'ignore'], timeout: 10000 });
    done = r.status === 0;
  } catch (_) { done = false; }
  if (!done) fs.appendFileSync(logPath(), line);
}

try { main(); } catch (_) { /* a hook must never fail the session */ }
process.exit(0);
)JS";
    return script;
}

}  // namespace tarnlex::startup
