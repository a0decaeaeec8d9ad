#!/usr/bin/env node
// Tarnlex status line for Claude Code. Claude Code runs this script on every redraw of its status
// line, with a JSON description of the session on standard input; it prints exactly one line,
// without a line break: the folder, the model and effort, the speed of the last answer, the
// remaining quota or balance of the vendor behind the endpoint, and the share of the context
// window in use. The line is simplified step by step until it fits the terminal.
//
// Tarnlex deploys this file into <Claude config>/extensions and may replace it with a newer
// release; a copy edited by hand is detected and kept aside. Only Node.js built-in modules are
// used. The script never blocks long on the network (cached data first, stale data refreshed by
// a detached copy of itself), never prints or stores a key (only an 8-digit fingerprint), and
// never fails visibly: a failing segment is dropped, anything else prints a dimmed "(error)".
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const tls = require('tls');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const childProcess = require('child_process');

const STATUSLINE_VERSION = "2.5.0";

// ---------------------------------------------------------------------------------------------
// Limits and timing

const OWN_CACHE_FRESH_S = 180; // own cache entries count as fresh, and one vendor is refreshed at most this often
const APP_CACHE_FRESH_S = 600; // the application's Anthropic usage cache counts as fresh
const HTTP_TIMEOUT_MS = 5000; // one request
const HTTP_GUARD_MS = 5500; // overall guard around one request
const FIRST_FETCH_WAIT_MS = 3000; // longest wait for quota when nothing is cached
const STDIN_WAIT_MS = 1000; // Claude Code writes its payload at once
const RUNTIME_STATE_MAX_AGE_MS = 24 * 3600 * 1000; // leftover runtime files are removed after this
const COOLDOWN_BASE_S = 300; // first rate-limit cool-down, doubled per consecutive 429
const COOLDOWN_MAX_EXPONENT = 10;
const COOLDOWN_MAX_S = 1800;
const DEFAULT_COLUMNS = 120;
const DEFAULT_CONTEXT_WINDOW = 200000;
const TRANSCRIPT_TAIL_BYTES = 256 * 1024; // transcripts are read only from their end
const SESSION_ID_PATTERN = /^[A-Za-z0-9_-]{8,64}$/;
const PROXY_VARIABLES = ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'];
const USER_AGENT = 'cc-quota-statusline/' + STATUSLINE_VERSION;

// ---------------------------------------------------------------------------------------------
// Vendors: how each is recognised from the base URL's host (lower-cased; exact host names, or
// domain suffixes with their leading dot) and where its quota or balance is read.

const VENDORS = {
  anthropic: {
    id: 'anthropic',
    label: 'Anthropic',
    kind: 'window',
    hosts: ['api.anthropic.com'],
    suffixes: [],
    quotaUrl: 'https://api.anthropic.com/api/oauth/usage',
    headers: { 'anthropic-beta': 'oauth-2025-04-20', 'User-Agent': USER_AGENT },
  },
  zhipu: {
    id: 'zhipu',
    label: '智谱',
    kind: 'window',
    hosts: ['open.bigmodel.cn', 'api.z.ai'],
    suffixes: ['.bigmodel.cn'],
    quotaUrl: 'https://bigmodel.cn/api/monitor/usage/quota/limit',
    headers: { 'User-Agent': 'ZhiPu-Monitor/1.0' },
  },
  kimicode: {
    id: 'kimicode',
    label: 'Kimi Code',
    kind: 'window',
    hosts: ['api.kimi.com'],
    suffixes: [],
    quotaUrl: 'https://api.kimi.com/coding/v1/usages',
    headers: { 'User-Agent': USER_AGENT },
  },
  moonshot: {
    id: 'moonshot',
    label: 'Moonshot',
    kind: 'balance',
    hosts: ['api.moonshot.cn', 'api.moonshot.ai', 'api.moonshot.com'],
    suffixes: [],
    quotaUrl: 'https://api.moonshot.cn/v1/users/me/balance',
    // The international platforms keep their own accounts.
    internationalHosts: ['api.moonshot.ai', 'api.moonshot.com'],
    headers: {},
  },
  deepseek: {
    id: 'deepseek',
    label: 'DeepSeek',
    kind: 'balance',
    hosts: ['api.deepseek.com'],
    suffixes: [],
    quotaUrl: 'https://api.deepseek.com/user/balance',
    headers: {},
  },
  siliconflow: {
    id: 'siliconflow',
    label: '硅基流动',
    kind: 'balance',
    hosts: ['api.siliconflow.cn', 'api.siliconflow.com'],
    suffixes: [],
    quotaUrl: 'https://api.siliconflow.cn/v1/user/info',
    headers: {},
  },
  openrouter: {
    id: 'openrouter',
    label: 'OpenRouter',
    kind: 'balance',
    // Its credits endpoint takes only a separate management key, never the ordinary API key.
    needsQuotaKey: true,
    hosts: ['openrouter.ai'],
    suffixes: [],
    quotaUrl: 'https://openrouter.ai/api/v1/credits',
    headers: {},
  },
  dashscope: { id: 'dashscope', label: '阿里百炼', kind: 'none', hosts: [], suffixes: ['.aliyuncs.com'] },
  minimax: { id: 'minimax', label: 'MiniMax', kind: 'none', hosts: [], suffixes: ['.minimaxi.com', '.minimax.io'] },
  xiaomi: { id: 'xiaomi', label: '小米 MiMo', kind: 'none', hosts: [], suffixes: ['.xiaomimimo.com'] },
  unknown: { id: 'unknown', label: '', kind: 'none', hosts: [], suffixes: [] },
};

function hostMatches(vendor, host) {
  if (vendor.hosts.includes(host)) return true;
  return vendor.suffixes.some((suffix) => host.endsWith(suffix) || host === suffix.slice(1));
}

// The vendor id of a base URL: "unknown" for any other host, null when the URL does not parse.
function vendorFromBaseUrl(baseUrl) {
  if (typeof baseUrl !== 'string' || baseUrl.trim() === '') return null;
  let host;
  try {
    host = new URL(baseUrl.trim()).hostname.toLowerCase();
  } catch (_) {
    return null;
  }
  if (!host) return null;
  for (const vendor of Object.values(VENDORS)) {
    if (vendor.id !== 'unknown' && hostMatches(vendor, host)) return vendor.id;
  }
  return 'unknown';
}

// Where a vendor's quota is read for a given base URL.
function quotaUrlFor(vendorId, baseUrl) {
  const vendor = VENDORS[vendorId];
  if (!vendor || !vendor.quotaUrl) return null;
  if (vendor.internationalHosts && typeof baseUrl === 'string') {
    try {
      const host = new URL(baseUrl.trim()).hostname.toLowerCase();
      if (vendor.internationalHosts.includes(host)) {
        const url = new URL(vendor.quotaUrl);
        url.hostname = host;
        return url.toString();
      }
    } catch (_) {
      // an unreadable base URL keeps the default host
    }
  }
  return vendor.quotaUrl;
}

// ---------------------------------------------------------------------------------------------
// Files: read leniently, written through a temporary file and a rename.

function configDir() {
  const dir = process.env.CLAUDE_CONFIG_DIR;
  if (dir) return dir;
  return path.join(os.homedir(), '.claude');
}

function filePaths(dir = configDir()) {
  return {
    dir,
    credentials: path.join(dir, '.credentials.json'),
    settings: path.join(dir, 'settings.json'),
    context: path.join(dir, '.statusline-context.json'),
    appCache: path.join(dir, '.quota-cache.json'),
    ownCache: path.join(dir, '.statusline-quota.json'),
    lock: path.join(dir, '.statusline-refresh.lock'),
    modelState: path.join(dir, '.model-state'),
  };
}

// The parsed object of a JSON file; null when missing, unreadable, broken or not an object.
function readJson(file) {
  try {
    let text = fs.readFileSync(file, 'utf8');
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (_) {
    return null;
  }
}

// Replaces file with value; a failure never reaches the output.
function writeJsonAtomic(file, value) {
  const tmp = file + '.' + process.pid + '.tmp';
  try {
    fs.writeFileSync(tmp, JSON.stringify(value));
  } catch (_) {
    return false;
  }
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.renameSync(tmp, file);
      return true;
    } catch (_) {
      // one more try: another copy may have held the target for a moment
    }
  }
  try {
    fs.unlinkSync(tmp);
  } catch (_) {
    // nothing left to clean
  }
  return false;
}

// The signed-in e-mail: .claude.json in the configuration folder, else beside the default folder.
function currentEmail(files) {
  const candidates = [path.join(files.dir, '.claude.json')];
  if (!process.env.CLAUDE_CONFIG_DIR) candidates.push(path.join(os.homedir(), '.claude.json'));
  for (const file of candidates) {
    const doc = readJson(file);
    if (!doc) continue;
    const account = doc.oauthAccount && typeof doc.oauthAccount === 'object' ? doc.oauthAccount : {};
    const email = typeof account.emailAddress === 'string' && account.emailAddress ? account.emailAddress : doc.email;
    if (typeof email === 'string' && email.trim()) return email.trim();
  }
  return null;
}

function oauthAccessToken(files) {
  const doc = readJson(files.credentials);
  const oauth = doc && doc.claudeAiOauth;
  const token = oauth && typeof oauth === 'object' ? oauth.accessToken : null;
  return typeof token === 'string' && token ? token : null;
}

function settingsEnv(files) {
  const doc = readJson(files.settings);
  return doc && doc.env && typeof doc.env === 'object' ? doc.env : {};
}

function nonEmptyString(value) {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

// The first 8 hex digits of the token's SHA-256: enough to tell two keys apart, useless to a reader.
function keyFingerprint(token) {
  return crypto.createHash('sha256').update(String(token)).digest('hex').slice(0, 8);
}

// ---------------------------------------------------------------------------------------------
// Visual width

const ANSI_PATTERN = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;

function stripAnsi(text) {
  return String(text).replace(ANSI_PATTERN, '');
}

const EMOJI_WIDE = [
  [0x231a, 0x231b], [0x23e9, 0x23ec], [0x23f0, 0x23f3], [0x25fd, 0x25fe], [0x2614, 0x2615],
  [0x26a0, 0x26a1], [0x2705, 0x2705], [0x274c, 0x274c],
];
const AMBIGUOUS = [[0x00b7, 0x00b7], [0x2190, 0x21ff], [0x2460, 0x24ff], [0x2500, 0x259f]];
const EAST_ASIAN_WIDE = [
  [0x1100, 0x115f], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff],
  [0xa000, 0xa4cf], [0xac00, 0xd7a3], [0xf900, 0xfaff], [0xfe10, 0xfe19], [0xfe30, 0xfe6f],
  [0xff00, 0xff60], [0xffe0, 0xffe6], [0x1f300, 0x1f64f], [0x1f680, 0x1f6ff], [0x1f900, 0x1f9ff],
  [0x20000, 0x2fffd], [0x30000, 0x3fffd],
];

function inRanges(cp, ranges) {
  for (const [lo, hi] of ranges) if (cp >= lo && cp <= hi) return true;
  return false;
}

// Columns of one code point; ambiguousWidth is 1 or 2 (the terminal's choice).
function charWidth(cp, ambiguousWidth = 1) {
  if (cp === 0x0a || cp === 0x0d || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp === 0x200d || cp === 0xfe0e || cp === 0xfe0f) return 0;
  if (cp >= 0x0300 && cp <= 0x036f) return 0;
  if (inRanges(cp, EMOJI_WIDE)) return 2;
  if (inRanges(cp, AMBIGUOUS)) return ambiguousWidth === 2 ? 2 : 1;
  if (inRanges(cp, EAST_ASIAN_WIDE)) return 2;
  return 1;
}

function visualWidth(text, ambiguousWidth = 1) {
  let width = 0;
  for (const ch of stripAnsi(text)) width += charWidth(ch.codePointAt(0), ambiguousWidth);
  return width;
}

// Cuts plain text to maxWidth columns with whole code points and "…": appended, or prepended
// when keepEnd asks for the end of the text (paths).
function truncateToWidth(text, maxWidth, keepEnd = false, ambiguousWidth = 1) {
  const value = String(text);
  if (visualWidth(value, ambiguousWidth) <= maxWidth) return value;
  if (maxWidth <= 0) return '';
  const room = maxWidth - 1;
  const chars = Array.from(value);
  if (keepEnd) chars.reverse();
  const kept = [];
  let width = 0;
  for (const ch of chars) {
    const w = charWidth(ch.codePointAt(0), ambiguousWidth);
    if (width + w > room) break;
    kept.push(ch);
    width += w;
  }
  if (keepEnd) return '…' + kept.reverse().join('');
  return kept.join('') + '…';
}

// ---------------------------------------------------------------------------------------------
// Colours and number formats

const RESET = '\x1b[0m';
const DIM = '\x1b[2m';
const BOLD = '\x1b[1m';
const GREEN = '\x1b[32m';
const YELLOW = '\x1b[33m';
const BRIGHT_YELLOW = '\x1b[93m';
const RED = '\x1b[31m';
const BRIGHT_RED = '\x1b[91m';
const CYAN = '\x1b[36m';
const ALARM = BOLD + BRIGHT_RED;

function paint(colour, text) {
  return colour + text + RESET;
}

function dim(text) {
  return paint(DIM, text);
}

// Colour of a used share in percent (quota used, context).
function colorForUsed(pct) {
  if (pct >= 95) return ALARM;
  if (pct >= 80) return RED;
  if (pct >= 60) return YELLOW;
  if (pct >= 30) return BRIGHT_YELLOW;
  return GREEN;
}

// Colour of a remaining share in percent (remaining quota, cache hits).
function colorForRemain(pct) {
  if (pct < 5) return ALARM;
  if (pct < 20) return RED;
  if (pct < 40) return YELLOW;
  if (pct < 70) return BRIGHT_YELLOW;
  return GREEN;
}

// Colour of a speed in tokens per second.
function colorForSpeed(tps) {
  if (tps >= 80) return GREEN;
  if (tps >= 40) return BRIGHT_YELLOW;
  if (tps >= 20) return YELLOW;
  if (tps >= 8) return RED;
  return ALARM;
}

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// A finite number from a number or a numeric text; null otherwise.
function toNumber(value) {
  if (isNumber(value)) return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

function fmtNum(value) {
  const n = toNumber(value);
  if (n === null) return 'N/A';
  const abs = Math.abs(n);
  if (abs >= 1e6) {
    const m = n / 1e6;
    return (Number.isInteger(m) ? String(m) : m.toFixed(1)) + 'M';
  }
  if (abs >= 1e3) {
    const k = n / 1e3;
    return (Number.isInteger(k) || Math.abs(k) >= 100 ? String(Math.round(k)) : k.toFixed(1)) + 'K';
  }
  return String(Math.round(n));
}

function fmtMoney(amount, currency) {
  const n = toNumber(amount);
  if (n === null) return 'N/A';
  const value = Number.isInteger(n) ? String(n) : n.toFixed(2);
  if (currency === 'USD') return '$' + value;
  if (currency === 'CNY') return '¥' + value;
  return String(currency || '') + value;
}

// A countdown to a reset time: ISO text, Unix milliseconds (above 1e12) or Unix seconds.
function formatTimeUntil(target, now = Date.now()) {
  let when = null;
  if (typeof target === 'string') {
    const parsed = Date.parse(target);
    if (!Number.isNaN(parsed)) when = parsed;
    else target = toNumber(target);
  }
  if (when === null && isNumber(target)) when = target > 1e12 ? target : target * 1000;
  if (when === null) return null;
  const ms = when - now;
  if (ms <= 0) return 'now';
  const minutes = Math.floor(ms / 60000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days >= 1) return days + 'd' + hours + 'h';
  if (minutes >= 60) return hours + 'h' + String(minutes % 60).padStart(2, '0') + 'm';
  return minutes + 'm';
}

function pctCell(pct) {
  return (Math.round(pct) + '%').padStart(3);
}

// ---------------------------------------------------------------------------------------------
// Quota normalisation: window kind {short, long, extra}, balance kind {amount, currency, limit?}.

function anthropicSlot(raw, label) {
  if (!raw || typeof raw !== 'object') return undefined;
  const pct = toNumber(raw.utilization);
  if (pct === null) return undefined;
  const slot = { pct };
  if (raw.resets_at) slot.resetAt = raw.resets_at;
  if (label) slot.label = label;
  return slot;
}

function windowQuota(short, long, extra) {
  if (!short && !long && !extra) return null;
  const quota = {};
  if (short) quota.short = short;
  if (long) quota.long = long;
  if (extra) quota.extra = extra;
  return quota;
}

function normalizeAnthropic(raw) {
  if (!raw || typeof raw !== 'object' || raw.error) return null;
  return windowQuota(anthropicSlot(raw.five_hour), anthropicSlot(raw.seven_day), anthropicSlot(raw.seven_day_opus, 'Opus'));
}

// Weekly token totals of the Zhipu coding plans.
const ZHIPU_WEEKLY_TOTALS = { LITE: 400, PRO: 2000, MAX: 8000 };
const ZHIPU_DEFAULT_WEEKLY_TOTAL = 2000;
const ZHIPU_UNIT_FIVE_HOURS = 3;
const ZHIPU_UNIT_SEVEN_DAYS = 6;

function normalizeZhipu(raw) {
  if (!raw || typeof raw !== 'object' || Number(raw.code) !== 200) return null;
  const data = raw.data && typeof raw.data === 'object' ? raw.data : {};
  const limits = Array.isArray(data.limits) ? data.limits : [];
  let short;
  let long;
  for (const entry of limits) {
    if (!entry || entry.type !== 'TOKENS_LIMIT') continue;
    const pct = toNumber(entry.percentage);
    if (pct === null) continue;
    const unit = Number(entry.unit);
    if (unit === ZHIPU_UNIT_FIVE_HOURS) {
      short = { pct };
      if (entry.nextResetTime) short.resetAt = entry.nextResetTime;
    } else if (unit === ZHIPU_UNIT_SEVEN_DAYS) {
      const clamped = Math.min(100, Math.max(0, pct));
      const level = typeof data.level === 'string' ? data.level.toUpperCase() : '';
      const total = ZHIPU_WEEKLY_TOTALS[level] || ZHIPU_DEFAULT_WEEKLY_TOTAL;
      const used = Math.min(Math.floor((total * clamped) / 100), total);
      long = { pct: clamped, used, limit: total, remain: total - used, preferRemain: true };
    }
  }
  return windowQuota(short, long);
}

function kimiSlot(raw) {
  if (!raw || typeof raw !== 'object') return undefined;
  const limit = toNumber(raw.limit);
  if (limit === null || limit <= 0) return undefined;
  let used = toNumber(raw.used);
  let remain = toNumber(raw.remaining);
  if (used === null && remain === null) return undefined;
  if (used === null) used = limit - remain;
  if (remain === null) remain = limit - used;
  const slot = { used, limit, remain, pct: (used / limit) * 100, preferRemain: true };
  if (raw.resetTime) slot.resetAt = raw.resetTime;
  return slot;
}

function isFiveHourWindow(window) {
  if (!window || typeof window !== 'object') return false;
  const duration = toNumber(window.duration);
  const unit = String(window.timeUnit || '').toUpperCase();
  return (duration === 300 && unit.includes('MINUTE')) || (duration === 5 && unit.includes('HOUR'));
}

function normalizeKimiCode(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const long = kimiSlot(raw.usage);
  const limits = Array.isArray(raw.limits) ? raw.limits : [];
  const entry = limits.find((item) => item && isFiveHourWindow(item.window));
  const short = entry ? kimiSlot(entry.detail) : undefined;
  return windowQuota(short, long);
}

function balance(amount, currency, limit) {
  const n = toNumber(amount);
  if (n === null) return null;
  const quota = { amount: n, currency };
  if (limit !== undefined && limit !== null) quota.limit = limit;
  return quota;
}

function normalizeMoonshot(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const data = raw.data && typeof raw.data === 'object' ? raw.data : {};
  const amount = data.available_balance !== undefined ? data.available_balance : raw.available_balance;
  return balance(amount, 'CNY');
}

function normalizeDeepSeek(raw) {
  const infos = raw && Array.isArray(raw.balance_infos) ? raw.balance_infos : [];
  const first = infos[0];
  if (!first || typeof first !== 'object') return null;
  return balance(first.total_balance, nonEmptyString(first.currency) || 'CNY');
}

function normalizeSiliconFlow(raw) {
  const data = raw && raw.data && typeof raw.data === 'object' ? raw.data : null;
  return data ? balance(data.totalBalance, 'CNY') : null;
}

function normalizeOpenRouter(raw) {
  const data = raw && raw.data && typeof raw.data === 'object' ? raw.data : null;
  if (!data) return null;
  const total = toNumber(data.total_credits);
  const usage = toNumber(data.total_usage);
  if (total === null || usage === null) return null;
  return balance(total - usage, 'USD', total);
}

const NORMALIZERS = {
  anthropic: normalizeAnthropic,
  zhipu: normalizeZhipu,
  kimicode: normalizeKimiCode,
  moonshot: normalizeMoonshot,
  deepseek: normalizeDeepSeek,
  siliconflow: normalizeSiliconFlow,
  openrouter: normalizeOpenRouter,
};

// A normalised quota that can be drawn: a window with a slot, or a balance with an amount.
function hasUsableQuota(quota) {
  if (!quota || typeof quota !== 'object') return false;
  if (isNumber(quota.amount)) return true;
  return Boolean(quota.short || quota.long || quota.extra);
}

// ---------------------------------------------------------------------------------------------
// Model names

// "claude-opus-4-6" gives "opus-4.6": the prefix goes, two trailing numeric pieces are joined.
// A bracketed variant such as "[1m]" stays on the end; other ids stay whole.
function shortenModelName(id) {
  if (typeof id !== 'string') return '';
  if (!id.startsWith('claude-')) return id;
  const variant = /\[[^\]]*\]$/.exec(id);
  const core = (variant ? id.slice(0, variant.index) : id).slice('claude-'.length);
  const pieces = core.split('-');
  const n = pieces.length;
  let short = core;
  if (n >= 2 && /^\d+$/.test(pieces[n - 1]) && /^\d+$/.test(pieces[n - 2])) {
    short = pieces.slice(0, n - 2).concat(pieces[n - 2] + '.' + pieces[n - 1]).join('-');
  }
  return short + (variant ? variant[0] : '');
}

// ---------------------------------------------------------------------------------------------
// Display options and rendering

function readDisplayOptions(display) {
  const d = display && typeof display === 'object' && !Array.isArray(display) ? display : {};
  const text = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);
  return {
    ambiguousWidth: d.ambiguousWidth === 2 ? 2 : 1,
    separator: text(d.separator, '|'),
    barFilled: text(d.barFilled, '▓'),
    barEmpty: text(d.barEmpty, '░'),
    showDir: d.showDir !== false,
    showModel: d.showModel !== false,
    showSpeed: d.showSpeed !== false,
    showQuota: d.showQuota !== false,
    showEffort: d.showEffort !== false,
    showCacheHit: d.showCacheHit === true,
    maxWidth: isNumber(d.maxWidth) && d.maxWidth > 0 ? d.maxWidth : 0,
  };
}

// The fullest rendering; DEGRADE_STEPS take it apart until the line fits.
function defaultRenderOptions(display = readDisplayOptions({})) {
  return {
    separator: display.separator,
    dir: display.showDir,
    subPaths: true,
    worktree: true,
    dirMaxWidth: 24,
    model: display.showModel,
    modelMaxWidth: 24,
    effort: display.showEffort,
    speed: display.showSpeed,
    cacheHit: display.showCacheHit,
    quota: display.showQuota,
    absoluteQuota: true,
    mergedQuota: false,
    countdown: true,
    barWidth: 8,
    contextNumbers: true,
    contextRemainder: false,
    warnings: true,
  };
}

const DEGRADE_STEPS = [
  (o) => { o.cacheHit = false; },
  (o) => { o.contextRemainder = false; },
  (o) => { o.effort = false; },
  (o) => { o.speed = false; },
  (o) => { o.worktree = false; },
  (o) => { o.countdown = false; },
  (o) => { o.absoluteQuota = false; },
  (o) => { o.barWidth = 8; },
  (o) => { o.subPaths = false; },
  (o) => { o.modelMaxWidth = 16; },
  (o) => { o.barWidth = 6; },
  (o) => { o.dirMaxWidth = 12; },
  (o) => { o.separator = '|'; },
  (o) => { o.modelMaxWidth = 10; },
  (o) => { o.barWidth = 0; },
  (o) => { o.contextNumbers = false; },
  (o) => { o.dirMaxWidth = 8; },
  (o) => { o.mergedQuota = true; },
  (o) => { o.model = false; },
  (o) => { o.warnings = false; },
  (o) => { o.dir = false; },
];

function normalizedPath(p) {
  return String(p).replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
}

function lastComponent(p) {
  const parts = String(p).replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || String(p);
}

// The folder segment from the input's workspace, or null without a folder.
function renderDir(input, opts, amb = 1) {
  const ws = input && input.workspace && typeof input.workspace === 'object' ? input.workspace : {};
  const current = nonEmptyString(ws.current_dir) || nonEmptyString(input && input.cwd);
  const project = nonEmptyString(ws.project_dir) || current;
  if (!project) return null;
  const cur = current || project;
  const projectName = lastComponent(project);
  const projectKey = normalizedPath(project);
  const currentKey = normalizedPath(cur);
  let body;
  if (currentKey === projectKey) {
    body = truncateToWidth(projectName, opts.dirMaxWidth, false, amb);
  } else if (currentKey.startsWith(projectKey + '/')) {
    if (opts.subPaths) {
      const name = truncateToWidth(projectName, Math.max(4, Math.floor(opts.dirMaxWidth / 2)), false, amb);
      const relative = String(cur).replace(/\\/g, '/').replace(/\/+$/, '').slice(projectKey.length + 1);
      const room = Math.max(4, opts.dirMaxWidth - visualWidth(name, amb) - 1);
      body = paint(YELLOW, name + '/' + truncateToWidth(relative, room, true, amb));
    } else {
      body = paint(YELLOW, truncateToWidth(projectName, opts.dirMaxWidth, false, amb));
    }
  } else {
    body = paint(RED, '⚠' + truncateToWidth(lastComponent(cur), Math.max(4, opts.dirMaxWidth - 2), true, amb));
  }
  const worktree = nonEmptyString(ws.git_worktree);
  if (worktree && opts.worktree) body += dim(':') + truncateToWidth(lastComponent(worktree), 12, true, amb);
  return '📂 ' + body;
}

// The context segment; a dimmed placeholder without data.
function renderContext(used, size, opts, display = readDisplayOptions({})) {
  if (!isNumber(used) || used <= 0 || !isNumber(size) || size <= 0) return dim('🧠 --');
  const share = (used / size) * 100;
  const colour = colorForUsed(share);
  let text = '🧠 ' + paint(colour, Math.round(share) + '%');
  if (opts.barWidth > 0) {
    const filled = Math.min(opts.barWidth, Math.max(0, Math.round((share / 100) * opts.barWidth)));
    const empty = opts.barWidth - filled;
    text += ' ' + (filled ? paint(colour, display.barFilled.repeat(filled)) : '') + (empty ? dim(display.barEmpty.repeat(empty)) : '');
  }
  if (opts.contextNumbers) text += ' ' + fmtNum(used) + dim('/' + fmtNum(size));
  if (opts.contextRemainder) text += dim(' · 剩' + fmtNum(Math.max(0, size - used)));
  if (opts.warnings && share >= 85) text += paint(RED, ' ⚠');
  return text;
}

// One window slot: a dimmed label and its value, or null when the slot holds nothing to show.
function renderWindowSlot(label, slot, opts, now = Date.now()) {
  if (!slot || typeof slot !== 'object') return null;
  const limit = toNumber(slot.limit);
  const used = toNumber(slot.used);
  const remain = toNumber(slot.remain);
  const hasCounts = limit !== null && limit > 0 && (used !== null || remain !== null);
  const usedCount = used !== null ? used : hasCounts ? limit - remain : null;
  const remainCount = remain !== null ? remain : hasCounts ? limit - used : null;
  let pct = toNumber(slot.pct);
  if (pct === null && hasCounts) pct = (usedCount / limit) * 100;
  let value;
  if (hasCounts && opts.absoluteQuota) {
    const colour = colorForRemain((remainCount / limit) * 100);
    value = slot.preferRemain
      ? paint(colour, '剩' + fmtNum(remainCount)) + dim('/' + fmtNum(limit))
      : paint(colour, fmtNum(usedCount) + '/' + fmtNum(limit));
  } else if (pct !== null) {
    value = paint(colorForUsed(pct), pctCell(pct));
  } else {
    return null;
  }
  let text = dim(label) + ' ' + value;
  if (opts.countdown && slot.resetAt) {
    const left = formatTimeUntil(slot.resetAt, now);
    if (left) text += dim(' ' + left);
  }
  return text;
}

function slotPercent(slot) {
  if (!slot || typeof slot !== 'object') return null;
  const pct = toNumber(slot.pct);
  if (pct !== null) return pct;
  const limit = toNumber(slot.limit);
  const used = toNumber(slot.used);
  return limit && used !== null ? (used / limit) * 100 : null;
}

function renderQuota(quota, opts, now = Date.now()) {
  if (!quota || typeof quota !== 'object') return null;
  if (isNumber(quota.amount)) {
    const limit = toNumber(quota.limit);
    let colour;
    if (limit !== null && limit > 0) colour = colorForRemain((quota.amount / limit) * 100);
    else if (quota.amount <= 0) colour = ALARM;
    else if (quota.amount < 5) colour = RED;
    else if (quota.amount < 20) colour = YELLOW;
    else colour = GREEN;
    return '💳 ' + paint(colour, fmtMoney(quota.amount, quota.currency));
  }
  if (opts.mergedQuota) {
    const cell = (slot) => {
      const pct = slotPercent(slot);
      return pct === null ? '--' : paint(colorForUsed(pct), Math.round(pct) + '%');
    };
    if (!quota.short && !quota.long) return null;
    return '⏱ ' + cell(quota.short) + dim('/') + cell(quota.long);
  }
  const parts = [
    renderWindowSlot('5h', quota.short, opts, now),
    renderWindowSlot('7d', quota.long, opts, now),
    quota.extra ? renderWindowSlot(quota.extra.label || 'extra', quota.extra, opts, now) : null,
  ].filter(Boolean);
  return parts.length ? parts.join(' ') : null;
}

// The segments in order, each only when enabled and available; a segment that throws is dropped.
// data: {input, modelId, vendor, effort, speed, quota: {quota, stale}, contextUsed, contextSize, now}
function buildSegments(data, opts, display = readDisplayOptions({})) {
  const amb = display.ambiguousWidth;
  const input = data.input || {};
  const segments = [];
  const add = (enabled, render) => {
    if (!enabled) return;
    try {
      const text = render();
      if (text) segments.push(text);
    } catch (_) {
      // a broken segment is left out; the line still prints
    }
  };
  add(opts.dir, () => renderDir(input, opts, amb));
  add(opts.model, () => (data.modelId ? '🤖 ' + truncateToWidth(shortenModelName(data.modelId), opts.modelMaxWidth, false, amb) : null));
  add(opts.effort, () => (data.vendor === 'anthropic' && nonEmptyString(data.effort) ? '🎯 ' + paint(CYAN, data.effort) : null));
  add(opts.speed, () => (isNumber(data.speed) ? '⚡ ' + paint(colorForSpeed(data.speed), Math.round(data.speed) + 't/s') : null));
  add(opts.cacheHit, () => {
    const ratio = toNumber(input.prompt_cache && input.prompt_cache.hit_ratio);
    if (ratio === null) return null;
    const pct = ratio * 100;
    return '♻ ' + paint(colorForRemain(pct), Math.round(pct) + '%');
  });
  add(opts.quota, () => {
    const answer = data.quota;
    if (!answer) return null;
    const text = renderQuota(answer.quota, opts, data.now);
    if (!text && answer.stale) return dim('⏱ --');
    return text;
  });
  add(true, () => renderContext(data.contextUsed, data.contextSize, opts, display));
  return segments;
}

function joinSegments(segments, separator) {
  const glue = separator === '|' || separator === '│' ? ' ' + dim(separator) + ' ' : ' ' + separator + ' ';
  return segments.join(glue);
}

// The line for a terminal of `columns`: rendered fully, then simplified step by step, and as a
// last resort stripped of colour and cut with "…".
function composeLine(data, display = readDisplayOptions({}), columns = DEFAULT_COLUMNS) {
  const amb = display.ambiguousWidth;
  let budget = isNumber(columns) && columns > 0 ? columns - 2 : DEFAULT_COLUMNS;
  if (display.maxWidth > 0) budget = Math.min(budget, display.maxWidth);
  const opts = defaultRenderOptions(display);
  let line = joinSegments(buildSegments(data, opts, display), opts.separator);
  for (const step of DEGRADE_STEPS) {
    if (visualWidth(line, amb) <= budget) return line;
    step(opts);
    line = joinSegments(buildSegments(data, opts, display), opts.separator);
  }
  if (visualWidth(line, amb) <= budget) return line;
  return truncateToWidth(stripAnsi(line), budget, false, amb);
}

// ---------------------------------------------------------------------------------------------
// Context usage, speed and the runtime state

function contextUsageFromInput(input) {
  const cw = input && input.context_window && typeof input.context_window === 'object' ? input.context_window : {};
  const size = toNumber(cw.context_window_size);
  const usage = cw.current_usage && typeof cw.current_usage === 'object' ? cw.current_usage : {};
  let used = 0;
  for (const key of ['input_tokens', 'output_tokens', 'cache_creation_input_tokens', 'cache_read_input_tokens']) {
    const n = toNumber(usage[key]);
    if (n !== null && n > 0) used += n;
  }
  if (used === 0) {
    const total = toNumber(cw.total_input_tokens);
    if (total !== null && total > 0) used = total;
  }
  return { size: size !== null && size > 0 ? size : 0, used };
}

// The complete lines of the transcript's final 256 KiB, parsed; the first, cut line is dropped.
function transcriptTail(transcriptPath) {
  if (!nonEmptyString(transcriptPath)) return [];
  let fd;
  try {
    fd = fs.openSync(transcriptPath, 'r');
    const size = fs.fstatSync(fd).size;
    const start = Math.max(0, size - TRANSCRIPT_TAIL_BYTES);
    const buffer = Buffer.alloc(size - start);
    fs.readSync(fd, buffer, 0, buffer.length, start);
    let lines = buffer.toString('utf8').split('\n');
    if (start > 0) lines = lines.slice(1);
    const entries = [];
    for (const line of lines) {
      if (!line.trim()) continue;
      try {
        entries.push(JSON.parse(line));
      } catch (_) {
        // a torn or foreign line is skipped
      }
    }
    return entries;
  } catch (_) {
    return [];
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function usageOf(entry) {
  const message = entry && entry.message && typeof entry.message === 'object' ? entry.message : null;
  return message && message.usage && typeof message.usage === 'object' ? message.usage : null;
}

function contextUsedFromTranscript(entries) {
  for (let i = entries.length - 1; i >= 0; i--) {
    const usage = usageOf(entries[i]);
    if (!usage || toNumber(usage.input_tokens) === null) continue;
    let sum = 0;
    for (const key of ['input_tokens', 'cache_creation_input_tokens', 'cache_read_input_tokens', 'output_tokens']) {
      const n = toNumber(usage[key]);
      if (n !== null && n > 0) sum += n;
    }
    return sum;
  }
  return 0;
}

// Output tokens per second of the last answer, counted from the user's message (tools included).
function getLastTurnSpeed(entries) {
  for (let i = entries.length - 1; i >= 0; i--) {
    const entry = entries[i];
    const role = entry && entry.message && entry.message.role;
    const usage = usageOf(entry);
    const output = usage ? toNumber(usage.output_tokens) : null;
    if (role !== 'assistant' || !entry.timestamp || output === null || output <= 0) continue;
    const answered = Date.parse(entry.timestamp);
    for (let j = i - 1; j >= 0; j--) {
      const earlier = entries[j];
      if (!earlier || earlier.type !== 'user' || !earlier.message || earlier.message.role !== 'user' || !earlier.timestamp) continue;
      const seconds = (answered - Date.parse(earlier.timestamp)) / 1000;
      if (!(seconds > 0.2) || seconds > 3600) return null;
      return output / seconds;
    }
    return null;
  }
  return null;
}

function modelIdOf(input) {
  const model = input && input.model;
  if (typeof model === 'string') return model;
  return model && typeof model === 'object' && typeof model.id === 'string' ? model.id : '';
}

function displayNameOf(input) {
  const model = input && input.model;
  if (typeof model === 'string') return model;
  return model && typeof model === 'object' && typeof model.display_name === 'string' ? model.display_name : '';
}

function effortOf(input) {
  const effort = input && input.effort;
  return effort && typeof effort === 'object' && typeof effort.level === 'string' ? effort.level : '';
}

// Records the session's real model, effort and context use for the application. On a session's
// first write the folder's files older than 24 hours are removed.
function writeRuntimeState(input, usage, files = filePaths(), now = Date.now()) {
  try {
    const sessionId = input && input.session_id;
    if (typeof sessionId !== 'string' || !SESSION_ID_PATTERN.test(sessionId)) return false;
    const modelId = modelIdOf(input);
    if (!modelId) return false;
    const dir = files.modelState;
    const target = path.join(dir, sessionId + '.json');
    const firstWrite = !fs.existsSync(dir) || !fs.existsSync(target);
    fs.mkdirSync(dir, { recursive: true });
    const written = writeJsonAtomic(target, {
      sessionId,
      modelId,
      displayName: displayNameOf(input),
      effort: effortOf(input),
      contextWindowSize: usage.size || 0,
      contextUsedTokens: usage.used || 0,
      ts: now,
    });
    if (firstWrite) {
      for (const name of fs.readdirSync(dir)) {
        const file = path.join(dir, name);
        if (file === target) continue;
        try {
          if (now - fs.statSync(file).mtimeMs > RUNTIME_STATE_MAX_AGE_MS) fs.unlinkSync(file);
        } catch (_) {
          // another copy removed it first
        }
      }
    }
    return written;
  } catch (_) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Cool-down and refresh lock (.statusline-refresh.lock), shared with the application

function cooldownKeys(vendorId) {
  return { until: vendorId + '_cooldown_until', streak: vendorId + '_cooldown_streak' };
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function inCooldown(lock, vendorId, now = nowSeconds()) {
  const until = lock ? toNumber(lock[cooldownKeys(vendorId).until]) : null;
  return until !== null && until > now;
}

// Counts one more rate-limit answer; the cool-down in seconds that now holds.
function markRateLimited(lockFile, vendorId, now = nowSeconds()) {
  const lock = readJson(lockFile) || {};
  const keys = cooldownKeys(vendorId);
  const previous = toNumber(lock[keys.streak]);
  const streak = (previous !== null && previous > 0 ? Math.floor(previous) : 0) + 1;
  const seconds = Math.min(COOLDOWN_MAX_S, COOLDOWN_BASE_S * 2 ** Math.min(streak - 1, COOLDOWN_MAX_EXPONENT));
  lock[keys.streak] = streak;
  lock[keys.until] = now + seconds;
  writeJsonAtomic(lockFile, lock);
  return seconds;
}

function clearRateLimit(lockFile, vendorId) {
  const lock = readJson(lockFile);
  if (!lock) return;
  const keys = cooldownKeys(vendorId);
  if (!(keys.until in lock) && !(keys.streak in lock)) return;
  delete lock[keys.until];
  delete lock[keys.streak];
  writeJsonAtomic(lockFile, lock);
}

// Wins when the vendor is not cooling down and its last refresh started 180 s ago or more.
function tryAcquireRefreshLock(lockFile, vendorId, now = nowSeconds()) {
  const lock = readJson(lockFile) || {};
  if (inCooldown(lock, vendorId, now)) return false;
  const last = toNumber(lock[vendorId]);
  if (last !== null && now - last < OWN_CACHE_FRESH_S) return false;
  lock[vendorId] = now;
  return writeJsonAtomic(lockFile, lock);
}

// ---------------------------------------------------------------------------------------------
// HTTP: GET with JSON answer, through the proxy's CONNECT tunnel when one is set

function proxyFromEnv(env = process.env) {
  for (const name of PROXY_VARIABLES) {
    const value = nonEmptyString(env[name]);
    if (!value) continue;
    try {
      return new URL(value.includes('://') ? value : 'http://' + value);
    } catch (_) {
      return null;
    }
  }
  return null;
}

// A socket tunnelled through the proxy to host:port; rejects unless the proxy answers 200.
function openTunnel(proxy, host, port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: proxy.hostname.replace(/^\[|\]$/g, ''), port: Number(proxy.port) || 80 });
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error('proxy timeout')));
    let head = Buffer.alloc(0);
    const fail = (err) => {
      socket.destroy();
      reject(err);
    };
    socket.once('error', fail);
    socket.once('connect', () => {
      const lines = ['CONNECT ' + host + ':' + port + ' HTTP/1.1', 'Host: ' + host + ':' + port];
      if (proxy.username) {
        const credentials = decodeURIComponent(proxy.username) + ':' + decodeURIComponent(proxy.password);
        lines.push('Proxy-Authorization: Basic ' + Buffer.from(credentials).toString('base64'));
      }
      socket.write(lines.join('\r\n') + '\r\n\r\n');
    });
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 16384) fail(new Error('proxy answer too long'));
        return;
      }
      socket.removeListener('data', onData);
      socket.removeListener('error', fail);
      const status = /^HTTP\/\d(?:\.\d)? (\d{3})/.exec(head.slice(0, end).toString('latin1'));
      if (!status || status[1] !== '200') return fail(new Error('proxy refused the tunnel'));
      socket.setTimeout(0);
      resolve(socket);
    };
    socket.on('data', onData);
  });
}

// GET url and parse the answer: {status, body} with body null when it is not JSON, or null when
// the request failed or timed out. Never rejects.
function getJson(url, headers = {}, options = {}) {
  const timeoutMs = options.timeoutMs || HTTP_TIMEOUT_MS;
  const guardMs = options.guardMs || HTTP_GUARD_MS;
  return new Promise((resolve) => {
    let settled = false;
    let request = null;
    let tunnel = null;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(guard);
      if (request) request.destroy();
      if (tunnel && value === null) tunnel.destroy();
      resolve(value);
    };
    const guard = setTimeout(() => finish(null), guardMs);
    guard.unref();
    let target;
    try {
      target = new URL(url);
    } catch (_) {
      return finish(null);
    }
    const secure = target.protocol === 'https:';
    const port = Number(target.port) || (secure ? 443 : 80);
    const host = target.hostname.replace(/^\[|\]$/g, '');
    const send = (socket) => {
      if (settled) {
        if (socket) socket.destroy();
        return;
      }
      const transport = secure ? https : http;
      const requestOptions = {
        method: 'GET',
        host,
        port,
        path: target.pathname + target.search,
        headers: Object.assign({ 'Content-Type': 'application/json' }, headers),
        agent: false,
        servername: host,
      };
      if (socket) {
        requestOptions.createConnection = () => (secure ? tls.connect({ socket, servername: host }) : socket);
      }
      request = transport.request(requestOptions, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          let body = null;
          try {
            body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          } catch (_) {
            body = null;
          }
          finish({ status: response.statusCode, body });
        });
        response.on('error', () => finish(null));
      });
      request.setTimeout(timeoutMs, () => finish(null));
      request.on('error', () => finish(null));
      request.end();
    };
    const proxy = options.proxy !== undefined ? options.proxy : proxyFromEnv();
    if (!proxy) return send(null);
    openTunnel(proxy, host, port, timeoutMs).then(
      (socket) => {
        tunnel = socket;
        send(socket);
      },
      () => finish(null)
    );
  });
}

// ---------------------------------------------------------------------------------------------
// Vendor, token and quota

function readContext(files) {
  return readJson(files.context) || {};
}

function resolveVendor(context, files, env = process.env) {
  if (typeof context.vendor === 'string' && Object.prototype.hasOwnProperty.call(VENDORS, context.vendor)) {
    return context.vendor;
  }
  const baseUrl = nonEmptyString(env.ANTHROPIC_BASE_URL) || nonEmptyString(settingsEnv(files).ANTHROPIC_BASE_URL);
  if (baseUrl) {
    const vendor = vendorFromBaseUrl(baseUrl);
    if (vendor) return vendor;
  }
  return oauthAccessToken(files) ? 'anthropic' : 'unknown';
}

function baseUrlOf(files, env = process.env) {
  return nonEmptyString(env.ANTHROPIC_BASE_URL) || nonEmptyString(settingsEnv(files).ANTHROPIC_BASE_URL);
}

// The token that reads the vendor's quota, or null.
function quotaToken(vendorId, context, files, env = process.env) {
  if (vendorId === 'anthropic') return oauthAccessToken(files);
  const quotaKey = nonEmptyString(context.quotaKey);
  if (VENDORS[vendorId] && VENDORS[vendorId].needsQuotaKey) return quotaKey;
  if (quotaKey) return quotaKey;
  const fileEnv = settingsEnv(files);
  return (
    nonEmptyString(env.ANTHROPIC_AUTH_TOKEN) ||
    nonEmptyString(env.ANTHROPIC_API_KEY) ||
    nonEmptyString(fileEnv.ANTHROPIC_AUTH_TOKEN) ||
    nonEmptyString(fileEnv.ANTHROPIC_API_KEY)
  );
}

// The application's Anthropic usage cache when it belongs to the current account.
function readAppCache(files, email) {
  const cache = readJson(files.appCache);
  if (!cache || cache.error !== undefined) return null;
  if (email && typeof cache._account === 'string' && cache._account && cache._account !== email) return null;
  return cache;
}

function readOwnEntry(files, vendorId, fingerprint) {
  const cache = readJson(files.ownCache) || {};
  const entry = cache[vendorId];
  if (!entry || typeof entry !== 'object' || entry._keyFp !== fingerprint) return null;
  return entry;
}

function storeOwnEntry(files, vendorId, quota, fingerprint, now = nowSeconds()) {
  const cache = readJson(files.ownCache) || {};
  cache[vendorId] = { quota, _cachedAt: now, _keyFp: fingerprint };
  writeJsonAtomic(files.ownCache, cache);
}

// One request for the vendor's quota; the normalised quota or null. Anthropic answers also keep
// the shared cool-down and the application's cache.
async function fetchQuota(vendorId, token, files, env = process.env) {
  const vendor = VENDORS[vendorId];
  const url = quotaUrlFor(vendorId, baseUrlOf(files, env));
  if (!vendor || !url) return null;
  const headers = Object.assign({ Authorization: 'Bearer ' + token }, vendor.headers || {});
  const answer = await getJson(url, headers);
  if (!answer) return null;
  const body = answer.body;
  if (vendorId === 'anthropic') {
    const rateLimited =
      answer.status === 429 || Boolean(body && body.error && typeof body.error === 'object' && body.error.type === 'rate_limit_error');
    if (rateLimited) {
      markRateLimited(files.lock, vendorId);
      return null;
    }
    if (answer.status < 200 || answer.status >= 300 || !body || typeof body !== 'object' || body.error !== undefined) return null;
    clearRateLimit(files.lock, vendorId);
    const email = currentEmail(files);
    const cached = Object.assign({}, body, { _cached_at: nowSeconds() });
    if (email) cached._account = email;
    writeJsonAtomic(files.appCache, cached);
  } else if (answer.status < 200 || answer.status >= 300) {
    return null;
  }
  const normalize = NORMALIZERS[vendorId];
  return normalize ? normalize(body) : null;
}

function startBackgroundRefresh(vendorId) {
  try {
    const child = childProcess.spawn(process.execPath, [__filename, '--refresh', vendorId], {
      detached: true,
      stdio: 'ignore',
      windowsHide: true,
    });
    child.on('error', () => {});
    child.unref();
  } catch (_) {
    // the stale figures stay on screen
  }
}

function waitAtMost(promise, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    timer.unref();
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      }
    );
  });
}

// The quota to show: {quota, stale}, or null when no quota segment applies.
async function getQuota(vendorId, context, files, env = process.env, now = nowSeconds()) {
  const vendor = VENDORS[vendorId];
  if (context.quotaEnabled === false || !vendor || vendor.kind === 'none') return null;
  const token = quotaToken(vendorId, context, files, env);
  if (!token) return null;
  const fingerprint = keyFingerprint(token);
  let appCache = null;
  if (vendorId === 'anthropic') {
    appCache = readAppCache(files, currentEmail(files));
    const at = appCache ? toNumber(appCache._cached_at) : null;
    if (appCache && at !== null && now - at < APP_CACHE_FRESH_S) {
      const quota = normalizeAnthropic(appCache);
      if (quota) return { quota, stale: false };
    }
  }
  const own = readOwnEntry(files, vendorId, fingerprint);
  const ownAt = own ? toNumber(own._cachedAt) : null;
  if (own && ownAt !== null && now - ownAt < OWN_CACHE_FRESH_S) return { quota: own.quota, stale: false };
  const appQuota = appCache ? normalizeAnthropic(appCache) : null;
  if (inCooldown(readJson(files.lock), vendorId, now)) {
    return { quota: appQuota || (own ? own.quota : null), stale: true };
  }
  if (!own) {
    const fetching = fetchQuota(vendorId, token, files, env).then((quota) => {
      if (quota) storeOwnEntry(files, vendorId, quota, fingerprint);
      return quota;
    });
    const quota = await waitAtMost(fetching, FIRST_FETCH_WAIT_MS);
    if (quota) return { quota, stale: false };
    return appQuota ? { quota: appQuota, stale: true } : null;
  }
  startBackgroundRefresh(vendorId);
  return { quota: own.quota, stale: true };
}

// --refresh <vendor>: one background fetch, unless another copy refreshed it lately.
async function refreshMode(vendorId) {
  const files = filePaths();
  if (!Object.prototype.hasOwnProperty.call(VENDORS, vendorId)) return;
  if (!tryAcquireRefreshLock(files.lock, vendorId)) return;
  const context = readContext(files);
  if (resolveVendor(context, files) !== vendorId) return;
  const token = quotaToken(vendorId, context, files);
  if (!token) return;
  const quota = await fetchQuota(vendorId, token, files);
  if (quota) storeOwnEntry(files, vendorId, quota, keyFingerprint(token));
}

// ---------------------------------------------------------------------------------------------
// Status-line mode

function readStdin() {
  return new Promise((resolve) => {
    const stdin = process.stdin;
    if (stdin.isTTY) return resolve('');
    const chunks = [];
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      stdin.removeAllListeners('data');
      stdin.pause();
      stdin.destroy();
      resolve(Buffer.concat(chunks).toString('utf8'));
    };
    const timer = setTimeout(finish, STDIN_WAIT_MS);
    timer.unref();
    stdin.on('data', (chunk) => chunks.push(chunk));
    stdin.on('end', finish);
    stdin.on('error', finish);
  });
}

function parseInput(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

async function main() {
  const input = parseInput(await readStdin());
  const files = filePaths();
  const usage = contextUsageFromInput(input);
  writeRuntimeState(input, usage, files);
  const context = readContext(files);
  const display = readDisplayOptions(context.display);
  const modelId = modelIdOf(input) || displayNameOf(input);
  let vendor = 'unknown';
  let quota = null;
  try {
    vendor = resolveVendor(context, files);
    quota = await getQuota(vendor, context, files);
  } catch (_) {
    quota = null;
  }
  const transcript = transcriptTail(input.transcript_path);
  let speed = null;
  try {
    speed = getLastTurnSpeed(transcript);
  } catch (_) {
    speed = null;
  }
  const contextUsed = usage.used > 0 ? usage.used : contextUsedFromTranscript(transcript);
  const line = composeLine(
    {
      input,
      modelId,
      vendor,
      effort: effortOf(input),
      speed,
      quota,
      contextUsed,
      contextSize: usage.size > 0 ? usage.size : DEFAULT_CONTEXT_WINDOW,
      now: Date.now(),
    },
    display,
    Number(process.env.COLUMNS)
  );
  process.stdout.write(line);
}

function run(argv) {
  if (argv[0] === '--version') {
    process.stdout.write(STATUSLINE_VERSION + '\n');
    return;
  }
  if (argv[0] === '--refresh') {
    refreshMode(String(argv[1] || '')).then(
      () => process.exit(0),
      () => process.exit(0)
    );
    return;
  }
  main().catch(() => process.stdout.write(dim('(error)')));
}

if (require.main === module) {
  run(process.argv.slice(2));
} else {
  module.exports = {
    STATUSLINE_VERSION,
    stripAnsi,
    charWidth,
    visualWidth,
    truncateToWidth,
    fmtNum,
    fmtMoney,
    formatTimeUntil,
    pctCell,
    colorForUsed,
    colorForRemain,
    colorForSpeed,
    vendorFromBaseUrl,
    VENDORS,
    shortenModelName,
    normalizeAnthropic,
    normalizeZhipu,
    normalizeKimiCode,
    renderDir,
    renderContext,
    renderWindowSlot,
    defaultRenderOptions,
    readDisplayOptions,
    buildSegments,
    composeLine,
    DEGRADE_STEPS,
    cooldownKeys,
    inCooldown,
    markRateLimited,
    clearRateLimit,
    tryAcquireRefreshLock,
    getJson,
    getQuota,
    keyFingerprint,
    filePaths,
  };
}
