// The Test button of the outbound proxy: it probes through the saved settings and shows the exit
// address, or the core's refusal beside the button.
import { useState } from 'preact/hooks';

import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { readProxyTest } from './store';

type TestState = { state: 'idle' } | { state: 'running' } | { state: 'ok'; text: string } | { state: 'failed'; text: string };

export function ProxyTest() {
  const [test, setTest] = useState<TestState>({ state: 'idle' });
  const run = async () => {
    setTest({ state: 'running' });
    try {
      const answer = readProxyTest(await invoke('test_proxy'));
      setTest({ state: 'ok', text: 'exitIp' in answer ? t('proxies.exitIp', { ip: answer.exitIp }) : answer.text });
    } catch (e) {
      setTest({ state: 'failed', text: errorText(e) });
    }
  };
  return (
    <div class="proxy-test">
      <button disabled={test.state === 'running'} onClick={() => void run()}>
        {test.state === 'running' ? t('proxies.testing') : t('proxies.test')}
      </button>
      {test.state === 'ok' && (
        <span role="status" aria-label={t('proxies.testResult')}>
          {test.text}
        </span>
      )}
      {test.state === 'failed' && (
        <span class="field-error" role="alert" aria-label={t('proxies.testResult')}>
          {test.text}
        </span>
      )}
    </div>
  );
}
