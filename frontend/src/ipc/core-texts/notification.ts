// Notification channels: their checks and the mail channel's failures (src/notification/).
import type { SaidTable } from '../core-texts';

export const notification: SaidTable = {
  'notification.name_empty': { zh: '名称不能为空', en: 'The name must not be empty' },
  'notification.url_empty': { zh: 'Webhook URL 不能为空', en: 'The webhook URL must not be empty' },
  'notification.unknown_provider': { zh: '未知的 provider: {provider}', en: 'Unknown provider: {provider}' },
  'notification.events_unwritable': { zh: 'events 序列化失败: {reason}', en: 'Could not write the events: {reason}' },
  'notification.created_unreadable': { zh: '创建后读取配置失败', en: 'The channel was created but could not be read back' },
  'notification.smtp_password_empty': { zh: 'SMTP 密码为空', en: 'The SMTP password is empty' },
  'notification.from_invalid': { zh: '发件地址无效: {reason}', en: 'Invalid sender address: {reason}' },
  'notification.to_invalid': { zh: '收件地址无效: {reason}', en: 'Invalid recipient address: {reason}' },
  'notification.mail_unbuilt': { zh: '构造邮件失败: {reason}', en: 'Could not build the mail: {reason}' },
  'notification.smtp_tls_unset': { zh: 'SMTP 连接配置失败: {reason}', en: 'Could not set up the SMTP connection: {reason}' },
  'notification.smtp_starttls_unset': {
    zh: 'SMTP STARTTLS 配置失败: {reason}',
    en: 'Could not set up SMTP STARTTLS: {reason}',
  },
  'notification.mail_failed': { zh: '邮件发送失败: {reason}', en: 'Sending the mail failed: {reason}' },
  'notification.im_error': { zh: 'IM 返回错误: {reason}', en: 'The messaging service answered with an error: {reason}' },
  'notification.request_failed': { zh: 'HTTP 请求失败: {reason}', en: 'The HTTP request failed: {reason}' },
  'notification.no_session_bus': { zh: '没有可用的 D-Bus 会话总线', en: 'There is no D-Bus session bus' },
  'notification.libnotify_failed': { zh: 'libnotify 初始化失败', en: 'libnotify could not be set up' },
  'notification.no_server': { zh: '会话总线上没有通知服务', en: 'No notification service answers on the session bus' },
  'notification.server_refused': { zh: '通知服务拒绝了请求', en: 'The notification service refused the notification' },
  'notification.webhook_unbuilt': { zh: '构造请求失败: {reason}', en: 'Could not build the request: {reason}' },
};
