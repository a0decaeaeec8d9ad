// The card shown over a web link after a short hover: the page's site, title and description as
// the core read them, or the core's reason for having none. Text only: no remote picture loads.
import { useEffect, useState } from 'preact/hooks';

import { errorText } from '../app/toasts';
import { t } from '../i18n';
import { fetchPreview, siteOf, type UrlPreview } from './link-preview';
import type { Loadable } from './States';

export interface CardAt {
  href: string;
  x: number;
  y: number;
}

export function LinkCard({ at }: { at: CardAt }) {
  const [preview, setPreview] = useState<Loadable<UrlPreview>>({ state: 'loading' });
  useEffect(() => {
    let current = true;
    setPreview({ state: 'loading' });
    fetchPreview(at.href).then(
      (value) => current && setPreview({ state: 'ready', value }),
      (e) => current && setPreview({ state: 'error', text: errorText(e) }),
    );
    return () => {
      current = false;
    };
  }, [at.href]);
  const left = Math.max(8, Math.min(at.x, window.innerWidth - 340));
  return (
    <div class="link-card" role="tooltip" aria-label={t('markdown.linkCard')} style={{ left: `${left}px`, top: `${at.y + 6}px` }}>
      {preview.state === 'loading' && <div class="muted">{t('common.loading')}</div>}
      {preview.state === 'error' && <div class="link-card-error">{preview.text}</div>}
      {preview.state === 'ready' && (
        <>
          <div class="muted link-card-site">{siteOf(preview.value)}</div>
          <div class="link-card-title">{preview.value.title ?? preview.value.url}</div>
          {preview.value.description && <div class="link-card-text">{preview.value.description}</div>}
        </>
      )}
      <div class="muted mono link-card-url">{at.href}</div>
    </div>
  );
}
