// A panel folded behind its title: opening it loads what it shows (where it has something to
// load), and, where asked, a Refresh button beside the title loads it again. A title that asks to
// show ("Show details") gives way to `openTitle` ("Hide details") while the panel is open.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';

import { t } from '../i18n';

export function Fold({
  title,
  openTitle = title,
  load,
  refresh = false,
  children,
}: {
  title: string;
  openTitle?: string;
  load?: () => void;
  refresh?: boolean;
  children: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const toggle = () => {
    setOpen(!open);
    if (!open) load?.();
  };
  return (
    <div class="fold-panel">
      <button type="button" class="link" aria-expanded={open} onClick={toggle}>
        {open ? openTitle : title}
      </button>
      {open && refresh && (
        <button type="button" class="link" aria-label={t('fold.refresh', { what: title })} onClick={load}>{t('fold.refreshShort')}</button>
      )}
      {open && children}
    </div>
  );
}
