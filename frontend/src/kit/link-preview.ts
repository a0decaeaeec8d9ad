// Previews of web links for their hover cards: asked of the core once per address (it fetches
// the page; the page itself never loads anything from outside), kept for the session.
import { invoke, type Reply } from '../ipc/invoke';

export type UrlPreview = Reply<'UrlPreview'>;

// Only web pages get a card; other addresses (mailto:, file:, anchors) have nothing to fetch.
export function previewable(href: string): boolean {
  try {
    const u = new URL(href);
    return (u.protocol === 'http:' || u.protocol === 'https:') && !!u.hostname;
  } catch {
    return false;
  }
}

// What the card's first line names: the site's own name, else the address's host.
export function siteOf(p: UrlPreview): string {
  if (p.siteName?.trim()) return p.siteName.trim();
  try {
    return new URL(p.url).host;
  } catch {
    return p.url;
  }
}

const cache = new Map<string, Promise<UrlPreview>>();
const pictures = new Map<string, Promise<string>>();

// A card's picture as the core fetched it: a data URL, so the page itself loads nothing.
export function fetchPicture(url: string): Promise<string> {
  let p = pictures.get(url);
  if (!p) {
    p = invoke('fetch_url_preview_image', { url });
    p.catch(() => pictures.delete(url));
    pictures.set(url, p);
  }
  return p;
}

export function fetchPreview(href: string): Promise<UrlPreview> {
  let p = cache.get(href);
  if (!p) {
    p = invoke('fetch_url_preview', { url: href });
    // A failure is shown once; the next hover asks again.
    p.catch(() => cache.delete(href));
    cache.set(href, p);
  }
  return p;
}
