// Claude Code's login status and its status line as a person reads them: labelled rows in the
// page's language, values in words.
import type { Fact } from '../../kit/Facts';
import { yesNo } from '../../kit/Facts';
import { t, type MessageKey } from '../../i18n';
import type { Reply } from '../../ipc/invoke';

// The word for one of a record's fixed values; a value the page does not know yet is shown as sent.
function worded(words: Record<string, MessageKey>, value: string): string {
  return value in words ? t(words[value]) : value;
}

const LOGIN_MODES: Record<string, MessageKey> = { oauth: 'agents.auth.mode.oauth', api_key: 'agents.auth.mode.api_key', none: 'agents.auth.mode.none' };

export function claudeAuthFacts(s: Reply<'ClaudeAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: worded(LOGIN_MODES, s.mode) },
    { label: t('agents.auth.hasOAuth'), value: yesNo(s.hasOAuth) },
    { label: t('agents.auth.hasApiKey'), value: yesNo(s.hasApiKey) },
    s.currentBaseUrl ? { label: t('agents.auth.baseUrl'), value: s.currentBaseUrl, mono: true } : { label: t('agents.auth.baseUrl'), value: t('agents.auth.defaultBaseUrl') },
  ];
}

const STATUS_LINE_MODES: Record<string, MessageKey> = {
  none: 'agents.statusline.mode.none',
  builtin: 'agents.statusline.mode.builtin',
  third_party: 'agents.statusline.mode.third_party',
};

// The switches above the table (enabled, managed by the person) are not repeated in it.
export function statusLineFacts(s: Reply<'StatusLineStatus'>): Fact[] {
  return [
    { label: t('agents.statusline.mode'), value: worded(STATUS_LINE_MODES, s.mode) },
    { label: t('agents.statusline.command'), value: s.command ?? '—', mono: !!s.command },
    { label: t('agents.statusline.deployed'), value: yesNo(s.script_deployed) },
    { label: t('agents.statusline.scriptPath'), value: s.script_path, mono: true },
    { label: t('agents.statusline.settingsPath'), value: s.settings_path, mono: true },
    { label: t('agents.statusline.bundledVersion'), value: s.bundled_version },
    { label: t('agents.statusline.deployedVersion'), value: s.deployed_version ?? '—' },
    { label: t('agents.statusline.drift'), value: yesNo(s.drift_detected) },
    { label: t('agents.statusline.updateAvailable'), value: yesNo(s.update_available) },
    { label: t('agents.statusline.pathManaged'), value: yesNo(s.command_path_managed) },
  ];
}
