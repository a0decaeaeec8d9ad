// The HTTP client's refusals.
import type { SaidTable } from '../core-texts';

export const http: SaidTable = {
  'http.internal_refused': {
    zh: '拒绝访问内部网络地址 {address}: {url}',
    en: 'Addresses of the internal network are refused ({address}): {url}',
  },
  'http.address_invalid': { zh: '无效的地址: {url}', en: 'Not a valid address: {url}' },
  'http.https_only': { zh: '只允许 https 地址: {url}', en: 'Only https addresses are allowed: {url}' },
  'http.proxy_unusable': { zh: '代理地址无法使用: {reason}', en: 'The proxy address cannot be used: {reason}' },
  'http.request_uncreated': { zh: '无法创建 HTTP 请求: {url}', en: 'Could not create the HTTP request: {url}' },
  'http.file_uncreated': { zh: '无法创建文件 {path}: {reason}', en: 'Could not create the file {path}: {reason}' },
};
