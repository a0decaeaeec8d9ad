// The other instances of this machine whose profiles can be imported (src/accounts/).
import type { SaidTable } from '../core-texts';

export const accounts: SaidTable = {
  'accounts.oauth_refresh_expired_remote': {
    zh: '[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 {time} 过期。继续切换会用这份凭据覆盖远端主机上当前的登录态，若它真的失效了，远端 CLI 会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」在该主机上重新登录这个账号（登录后会自动更新此档案）。',
    en: '[OAUTH_REFRESH_EXPIRED] The login of this account is recorded as expired since {time}. Switching writes it over the login on the remote host; if it really is spent, the CLI there will ask you to log in again. It often still works, so try it; if not, log this account in again on that host with "Add account" (the profile is then updated).',
  },
  'accounts.instance_numbered': { zh: '实例 {n}', en: 'Instance {n}' },
  'accounts.instance_default': { zh: '默认实例', en: 'Default instance' },
  'accounts.instance_dev': { zh: '[开发] {label}', en: '[development] {label}' },
  'accounts.codex_no_new_login': {
    zh: '尚未检测到新登录的凭证（请在终端里完成 codex login）',
    en: 'No new login was found yet (finish codex login in the terminal)',
  },
  'accounts.codex_not_logged_in': {
    zh: '当前未登录 Codex 账号（auth.json 不存在）',
    en: 'No Codex account is logged in (there is no auth.json)',
  },
  'accounts.claude_no_new_login': {
    zh: '尚未检测到新登录的凭证（请在内置终端完成 claude /login）',
    en: 'No new login was found yet (finish claude /login in the built-in terminal)',
  },
};
