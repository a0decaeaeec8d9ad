// The build the window tests run against: its folders, the core's texts, the agent CLIs from npm
// and whether this machine can run the tests at all.

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, openSync, closeSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { format } from '../../src/i18n';
import { SAID } from '../../src/ipc/core-texts';

// The build folder: given by CTest, else the one this bundled script lies in (a benchmark).
function findBuildDir(): string {
  if (process.env.TARNLEX_BUILD_DIR) return process.env.TARNLEX_BUILD_DIR;
  for (let dir = dirname(fileURLToPath(import.meta.url)); dir !== dirname(dir); dir = dirname(dir))
    if (existsSync(join(dir, 'CMakeCache.txt'))) return dir;
  return '';
}

export const BUILD_DIR = findBuildDir();

// What the page shows for a text the core says by code, with these values: the application runs
// under LANG=C.UTF-8, so its page is English.
export function said(code: string, values?: Record<string, string>): string {
  const entry = SAID[code];
  if (!entry) throw new Error(`no core text ${code}`);
  return format(entry.en, values);
}

// A regular expression's source that matches this text as it is.
export function literally(text: string): { re: string } {
  return { re: text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') };
}

// The fixtures the core's tests share (stand-ins for peers), given by CTest.
export const FIXTURES_DIR = process.env.TARNLEX_FIXTURES_DIR ?? '';

export const BIN_DIR = join(BUILD_DIR, 'bin');

export const TOOLS_DIR = join(BUILD_DIR, 'npm-tools');

export const TOOL_PACKAGES: [string, string][] = [
  ['claude-code', '@anthropic-ai/claude-code'],
  ['codex', '@openai/codex'],
  ['gemini', '@google/gemini-cli'],
];

export function skipReason(): string | null {
  if (!BUILD_DIR) return 'no build folder (TARNLEX_BUILD_DIR is not set)';
  for (const tool of ['Xvfb', 'WebKitWebDriver'])
    if (spawnSync('which', [tool]).status !== 0) return `${tool} is not installed`;
  return null;
}

// The agent CLIs from npm, installed once into the build folder (shared with the provider
// tests, under the same lock and marker).
export function ensureTools(): { ok: boolean; reason: string } {
  const marker = join(TOOLS_DIR, '.installed');
  if (existsSync(marker)) return { ok: true, reason: '' };
  const lock = `${TOOLS_DIR}.lock`;
  closeSync(openSync(lock, 'a'));
  const install = spawnSync('flock', [lock, process.execPath, new URL(import.meta.url).pathname, '--install-tools'], {
    stdio: 'inherit',
    env: process.env,
    timeout: 300000,
  });
  if (existsSync(marker)) return { ok: true, reason: '' };
  return { ok: false, reason: `npm could not install the agent CLIs (status ${install.status})` };
}

if (process.argv.includes('--install-tools')) {
  // Runs under the lock: another run may have installed them meanwhile.
  if (!existsSync(join(TOOLS_DIR, '.installed'))) {
    const r = spawnSync(
      'npm',
      ['install', '-g', '--prefix', TOOLS_DIR, '--no-audit', '--no-fund', ...TOOL_PACKAGES.map(([, p]) => p)],
      {
        stdio: 'inherit',
        env: { ...process.env, npm_config_cache: join(BUILD_DIR, 'npm-cache'), npm_config_update_notifier: 'false' },
      },
    );
    if (r.status === 0) writeFileSync(join(TOOLS_DIR, '.installed'), 'ok\n');
    process.exit(r.status ?? 1);
  }
  process.exit(0);
}

export function packageVersion(pkg: string): string {
  return JSON.parse(readFileSync(join(TOOLS_DIR, 'lib/node_modules', pkg, 'package.json'), 'utf8')).version;
}
