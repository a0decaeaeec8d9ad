// What the API settings form refuses before the core sees it: values a tool could never use. The
// core writes what it is given, so an address without a scheme or a provider id with blanks would
// only fail later, inside the tool.
import type { MessageKey } from '../../i18n';
import type { ApiSetting } from './tools';

export function settingProblem(field: ApiSetting, value: string): MessageKey | null {
  const v = value.trim();
  if (!v) return null;
  if (field === 'baseUrl') {
    let url: URL;
    try {
      url = new URL(v);
    } catch {
      return 'agents.settings.badUrl';
    }
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.host ? null : 'agents.settings.badUrl';
  }
  // The provider becomes the key of its entry under model_providers and a name in auth.json.
  if (field === 'provider') return /^[\w.-]+$/.test(v) ? null : 'agents.settings.badProvider';
  return /\s/.test(v) ? 'agents.settings.badModel' : null;
}
