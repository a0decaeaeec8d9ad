// The mail channel's SMTP address and mailbox checks (src/notification/smtp_address.cpp).
import type { SaidTable } from '../core-texts';

export const smtp: SaidTable = {
  'smtp.no_scheme': {
    zh: 'SMTP 地址缺少协议前缀（smtp:// 或 smtps://）',
    en: 'The SMTP address has no scheme (smtp:// or smtps://)',
  },
  'smtp.bad_scheme': {
    zh: "不支持的协议 '{scheme}'，请用 smtp:// 或 smtps://",
    en: "Unsupported scheme '{scheme}': use smtp:// or smtps://",
  },
  'smtp.no_user': {
    zh: 'SMTP 地址缺少用户名（应为 smtps://you@example.com@smtp.example.com:465）',
    en: 'The SMTP address has no user name (it should read smtps://you@example.com@smtp.example.com:465)',
  },
  'smtp.user_empty': { zh: 'SMTP 用户名为空', en: 'The SMTP user name is empty' },
  'smtp.bad_port': { zh: "SMTP 端口 '{port}' 不是合法数字", en: "The SMTP port '{port}' is not a valid number" },
  'smtp.host_empty': { zh: 'SMTP 主机为空', en: 'The SMTP host is empty' },
  'smtp.no_at': { zh: '缺少 @', en: 'no @' },
  'smtp.bad_local_part': { zh: '用户部分无效', en: 'the part before @ is invalid' },
  'smtp.bad_domain': { zh: '域名部分无效', en: 'the domain is invalid' },
  'smtp.no_angle': { zh: '缺少 <', en: 'no <' },
  'smtp.bad_display_name': { zh: '显示名无效', en: 'the display name is invalid' },
  'smtp.failed': { zh: 'SMTP {server} 失败: {reason}', en: 'SMTP {server} failed: {reason}' },
};
