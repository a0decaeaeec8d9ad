// The settings page of instances: which instance this is, its tools' folders, and the import.
import { useEffect } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { importDialogOpen } from './ImportDialog';
import { instanceInfo, loadInstanceInfo } from './store';

export function InstancesPage() {
  useEffect(() => {
    loadInstanceInfo().catch(report);
  }, []);
  const info = instanceInfo.value;
  return (
    <>
      <dl class="summary">
        <dt>{t('instances.current')}</dt>
        <dd>{!info ? '…' : info.instance_id === null ? t('instances.default') : t('instances.numbered', { n: info.instance_id })}</dd>
        <dt>{t('instances.claudeDir')}</dt>
        <dd class="mono">{info?.claude_config_dir ?? '…'}</dd>
        <dt>{t('instances.codexDir')}</dt>
        <dd class="mono">{info?.codex_home ?? '…'}</dd>
      </dl>
      <p class="hint">{t('instances.importHint')}</p>
      <button class="primary" onClick={() => (importDialogOpen.value = true)}>
        {t('instances.import')}
      </button>
    </>
  );
}
