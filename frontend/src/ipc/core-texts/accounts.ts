// The other instances of this machine whose profiles can be imported (src/accounts/).
import type { SaidTable } from '../core-texts';

export const accounts: SaidTable = {
  'accounts.instance_numbered': { zh: '实例 {n}', en: 'Instance {n}' },
  'accounts.instance_default': { zh: '默认实例', en: 'Default instance' },
  'accounts.instance_dev': { zh: '[开发] {label}', en: '[development] {label}' },
};
