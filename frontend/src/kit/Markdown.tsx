// Shows untrusted Markdown through the sanitizer (markdown.ts); code blocks are coloured once the
// highlighter has loaded; a link click opens an address in the system's handler (the browser, the
// mail program) and copies a relative one, the page itself never navigating; a hover over a web
// link shows its card.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

import { isAddress, openUrl } from '../app/opener';
import { toast } from '../app/toasts';
import { t } from '../i18n';
import { LinkCard, type CardAt } from './LinkCard';
import { previewable } from './link-preview';
import { renderMarkdown } from './sanitize';

const HOVER_MS = 500;

export function Markdown(p: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(p.text), [p.text]);
  const ref = useRef<HTMLDivElement>(null);
  const [card, setCard] = useState<CardAt | null>(null);
  const hover = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (hover.current) clearTimeout(hover.current);
  }, []);
  const onOver = (e: MouseEvent) => {
    const a = (e.target as Element).closest('[data-href]');
    const href = a?.getAttribute('data-href') ?? '';
    if (hover.current) clearTimeout(hover.current);
    if (!a || !previewable(href)) return;
    hover.current = setTimeout(() => {
      const box = a.getBoundingClientRect();
      setCard({ href, x: box.left, y: box.bottom });
    }, HOVER_MS);
  };
  const onOut = (e: MouseEvent) => {
    if ((e.relatedTarget as Element | null)?.closest?.('[data-href]') === (e.target as Element).closest('[data-href]')) return;
    if (hover.current) clearTimeout(hover.current);
    setCard(null);
  };
  useEffect(() => {
    const el = ref.current;
    if (el && el.querySelector('pre code[class*="language-"]')) void import('./highlight').then((m) => m.highlightIn(el));
  }, [html]);
  const onClick = (e: MouseEvent) => {
    const a = (e.target as Element).closest('[data-href]');
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute('data-href') ?? '';
    if (isAddress(href)) return void openUrl(href);
    navigator.clipboard.writeText(href).then(
      () => toast(t('markdown.linkCopied', { href })),
      () => toast(href),
    );
  };
  return (
    <>
      <div ref={ref} class={`markdown ${p.class ?? ''}`} onClick={onClick} onMouseOver={onOver} onMouseOut={onOut} dangerouslySetInnerHTML={{ __html: html }} />
      {card && <LinkCard at={card} />}
    </>
  );
}
