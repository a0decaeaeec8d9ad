// Keeping the computer awake while agents work.
import type { SaidTable } from '../core-texts';

export const power: SaidTable = {
  'power.wake_lock_failed': { zh: '申请 wake lock 失败: {cause}', en: 'Could not keep the computer awake: {cause}' },
};
