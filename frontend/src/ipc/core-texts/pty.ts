// The terminals' back ends (src/pty/): what one of them cannot do.
import type { SaidTable } from '../core-texts';

export const pty: SaidTable = {
  'pty.unsupported': { zh: '这个终端后端不支持 {operation}', en: '{operation} not supported by this backend' },
  'pty.host_connect_timeout': {
    zh: '连接超时 {seconds}s（已重试 {attempts} 次）',
    en: 'Connecting timed out after {seconds}s ({attempts} attempts)',
  },
  'pty.host_connect_failed': { zh: '{reason}（已重试 {attempts} 次）', en: '{reason} ({attempts} attempts)' },
  'pty.restart_unkilled': { zh: 'restart: kill 阶段失败: {reason}', en: 'Restart: the terminal could not be ended: {reason}' },
};
