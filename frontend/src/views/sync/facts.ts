// What the sync page reports, as a person reads it: the parts by their names in the page's
// language, counts as numbers and the Claude Code parts as yes or no.
import { t, type MessageKey } from '../../i18n';
import type { Reply } from '../../ipc/invoke';
import { yesNo, type Fact } from '../../kit/Facts';
import { SCOPE_KEYS } from './model';

type Counts = Reply<'SyncPreview'> | Reply<'SyncImportResult'>;

// The preview counts what an export would hold; an import counts what it brought in. The
// Claude Code parts are one whole file each: present or not, restored or not.
export function syncCountFacts(c: Counts): Fact[] {
  const has = (preview: keyof Reply<'SyncPreview'>, imported: keyof Reply<'SyncImportResult'>) => yesNo(Boolean(preview in c ? (c as Reply<'SyncPreview'>)[preview] : (c as Reply<'SyncImportResult'>)[imported]));
  return [
    { label: t('sync.part.settings'), value: String(c.settings_count) },
    { label: t('sync.part.api_profiles'), value: String(c.api_profiles_count) },
    { label: t('sync.part.snippets'), value: String(c.snippets_count) },
    { label: t('sync.part.sessions'), value: String(c.sessions_count) },
    { label: t('sync.part.project_memories'), value: String(c.memories_count) },
    { label: t('sync.part.claude_config'), value: has('has_claude_config', 'claude_config_restored') },
    { label: t('sync.part.claude_settings'), value: has('has_claude_settings', 'claude_settings_restored') },
    { label: t('sync.part.claude_credentials'), value: has('has_claude_credentials', 'claude_credentials_restored') },
  ];
}

export function webdavInfoFacts(i: Reply<'WebDavSyncInfo'>): Fact[] {
  return [
    { label: t('sync.info.device'), value: i.device_name },
    { label: t('sync.info.exportedAt'), value: i.exported_at },
    { label: t('sync.info.version'), value: i.app_version },
    { label: t('sync.info.encrypted'), value: yesNo(i.is_encrypted) },
  ];
}

// A part of the sync data by its name ("claude_config_json" is the Claude Code configuration); a
// part from a newer version that this page does not know is told as such, not by its data key.
export function partLabel(part: string): string {
  const key = part.replace(/_json$/, '');
  return (SCOPE_KEYS as readonly string[]).includes(key) ? t(`sync.part.${key}` as MessageKey) : t('sync.part.other');
}
