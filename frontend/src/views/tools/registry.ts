// The npm registry setting.
import { t } from '../../i18n';

// What installs refuse, refused here already: an address that is not https (plain http only on
// this machine, for a local mirror), since npm would fetch the packages unprotected.
export function registryProblem(value: string): string | null {
  if (!value) return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return t('tools.registryInvalid');
  }
  if (url.protocol === 'https:') return null;
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(url.hostname);
  return url.protocol === 'http:' && loopback ? null : t('tools.registryHttps');
}
