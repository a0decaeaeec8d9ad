// The HTTP client's refusals.
import type { SaidTable } from '../core-texts';

export const http: SaidTable = {
  'http.internal_refused': {
    zh: '拒绝访问内部网络地址 {address}: {url}',
    en: 'Addresses of the internal network are refused ({address}): {url}',
  },
};
