// The three states every list and page can be in besides showing its data.
import type { ComponentChildren } from 'preact';

import { t } from '../i18n';

export function Empty(props: { children: ComponentChildren }) {
  return <p class="state empty">{props.children}</p>;
}

export function Loading(props: { label?: string }) {
  return (
    <p class="state loading" role="status" aria-busy="true">
      {props.label ?? t('common.loading')}
    </p>
  );
}

export function ErrorState(props: { text: string; retry?: () => void }) {
  return (
    <div class="state error" role="alert">
      <p>{props.text}</p>
      {props.retry && <button onClick={props.retry}>{t('common.retry')}</button>}
    </div>
  );
}

// A loadable value: what a store keeps for each thing it fetches.
export type Loadable<T> = { state: 'idle' } | { state: 'loading' } | { state: 'error'; text: string } | { state: 'ready'; value: T };
