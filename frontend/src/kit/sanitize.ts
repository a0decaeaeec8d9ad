// Untrusted Markdown (transcripts, memories, CLAUDE.md) to HTML that is safe to put in the page:
// marked renders, DOMPurify keeps only inert markup, and nothing may load from outside: images
// only from data: and the application's own asset: scheme, no forms, no styles, no frames.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

const LOCAL_IMAGE = /^(data:image\/|asset:)/i;
let hooked = false;

function hook(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!LOCAL_IMAGE.test(src)) {
        el.setAttribute('data-blocked-src', src);
        el.removeAttribute('src');
      }
      el.removeAttribute('srcset');
    }
    if (el.tagName === 'A') {
      // Links never navigate the page; the view decides what a click does.
      const href = el.getAttribute('href');
      if (href) el.setAttribute('data-href', href);
      el.removeAttribute('href');
      el.removeAttribute('target');
      el.setAttribute('role', 'link');
    }
  });
}

export function renderMarkdown(text: string): string {
  hook();
  const html = marked.parse(text, { async: false, gfm: true, breaks: true }) as string;
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'link', 'meta', 'base', 'video', 'audio', 'source', 'svg', 'math'],
    FORBID_ATTR: ['style', 'srcset', 'action', 'formaction', 'background', 'poster'],
  });
}
