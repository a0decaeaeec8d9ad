// The card shown over a web link after a short hover: the page's site, title, description and
// picture as the core read them, or the core's reason for having none. The picture comes from the
// core as a data URL: the page loads nothing from outside.
import { useEffect, useState } from 'preact/hooks';

import { errorText } from '../app/toasts';
import { t } from '../i18n';
import { fetchPicture, fetchPreview, siteOf, type UrlPreview } from './link-preview';
import type { Loadable } from './States';

export interface CardAt {
  href: string;
  x: number;
  y: number;
}

function CardPicture({ url }: { url: string }) {
  const [picture, setPicture] = useState<Loadable<string>>({ state: 'loading' });
  useEffect(() => {
    let current = true;
    setPicture({ state: 'loading' });
    fetchPicture(url).then(
      (value) => current && setPicture({ state: 'ready', value }),
      (e) => current && setPicture({ state: 'error', text: errorText(e) }),
    );
    return () => {
      current = false;
    };
  }, [url]);
  if (picture.state === 'ready') return <img class="link-card-image" src={picture.value} alt={t('markdown.linkCardPicture')} />;
  return picture.state === 'error' ? <div class="muted link-card-error">{picture.text}</div> : null;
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
          {preview.value.image && <CardPicture url={preview.value.image} />}
        </>
      )}
      <div class="muted mono link-card-url">{at.href}</div>
    </div>
  );
}
