// Shows untrusted Markdown through the sanitizer (markdown.ts); code blocks are coloured once the
// highlighter has loaded; a link click opens an address in the system's handler (the browser, the
// mail program) and copies a relative one; the page itself never navigates.
import { useEffect, useMemo, useRef } from 'preact/hooks';

import { isAddress, openUrl } from '../app/opener';
import { toast } from '../app/toasts';
import { t } from '../i18n';
import { renderMarkdown } from './sanitize';

export function Markdown(p: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(p.text), [p.text]);
  const ref = useRef<HTMLDivElement>(null);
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
  return <div ref={ref} class={`markdown ${p.class ?? ''}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
