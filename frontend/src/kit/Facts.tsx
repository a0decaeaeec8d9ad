// A record told as a person reads it: one row per fact, its label as the row's header and its
// value in words. Records with keys of their own go through a describer first, never shown raw.
import type { ComponentChildren } from 'preact';

import { t } from '../i18n';

export interface Fact {
  label: string;
  value: ComponentChildren;
  // Paths, commands and addresses, which are read character by character.
  mono?: boolean;
}

export const yesNo = (on: boolean): string => (on ? t('common.yes') : t('common.no'));

export function Facts({ label, facts }: { label: string; facts: readonly Fact[] }) {
  return (
    <table class="table facts" aria-label={label}>
      <tbody>
        {facts.map((f) => (
          <tr key={f.label}>
            <th scope="row">{f.label}</th>
            <td class={f.mono ? 'mono' : undefined}>{f.value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
