// The settings page of updates: the running version and the check.
import { useEffect, useState } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invokeShell } from '../../ipc/invoke';
import { checkForUpdate } from './store';

export function UpdatePage() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invokeShell<string>('plugin:app|version').then(setVersion, report);
  }, []);
  return (
    <>
      <dl class="summary">
        <dt>{t('updater.current')}</dt>
        <dd>{version ?? '…'}</dd>
      </dl>
      <button class="primary" onClick={() => void checkForUpdate()}>
        {t('updater.check')}
      </button>
    </>
  );
}
