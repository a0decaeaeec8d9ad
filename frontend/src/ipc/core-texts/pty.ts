// The terminals' back ends (src/pty/): what one of them cannot do.
import type { SaidTable } from '../core-texts';

export const pty: SaidTable = {
  'pty.unsupported': { zh: '这个终端后端不支持 {operation}', en: '{operation} not supported by this backend' },
};
