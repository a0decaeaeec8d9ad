// The first-start question about Claude Code's own settings: the workbench changes nothing in
// another tool's safety behaviour until the user has read what would change and said yes. Asked
// once; the core keeps the answer and makes the changes on "yes".
import { confirm } from '../../app/dialogs';
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';

// Settled once the question is answered (or was not asked): what opens by itself over the
// workbench (the desktop pet) waits for it.
let settle: () => void = () => undefined;
export const firstStartSettled = new Promise<void>((resolve) => (settle = resolve));

// Resolves once the question is on screen (or not needed); the answer is handled when it comes.
export async function askClaudeChanges(): Promise<void> {
  const state = await invoke('get_claude_startup_changes').catch((e: unknown) => {
    settle();
    throw e;
  });
  if (state !== 'unasked') {
    settle();
    return;
  }
  const body = (
    <div class="first-start">
      <p>{t('claudeChanges.intro')}</p>
      <ul>
        <li>{t('claudeChanges.hook')}</li>
        <li>{t('claudeChanges.prompt')}</li>
        <li>{t('claudeChanges.installChecks')}</li>
        <li>{t('claudeChanges.onboarding')}</li>
      </ul>
      <p class="muted">{t('claudeChanges.decline.effect')}</p>
    </div>
  );
  void confirm(t('claudeChanges.title'), body, { okLabel: t('claudeChanges.allow'), cancelLabel: t('claudeChanges.decline') })
    .then((allow) => invoke('answer_claude_startup_changes', { allow }))
    .catch(report)
    .finally(settle);
}
