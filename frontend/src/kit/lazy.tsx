// A component whose code is fetched the first time it is drawn, so the views and settings pages
// nobody has opened yet cost the start nothing (esbuild puts each in a chunk of its own). Until
// the chunk is there it draws an empty place marked busy, so a screen reader (or a test reading the
// page) knows that part is still to come; a chunk that fails to load says so in place and is asked
// for again the next time the component is drawn.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { t } from '../i18n';

export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  return function Lazy(props: P) {
    const [failed, setFailed] = useState<string | null>(null);
    const [, setReady] = useState(false);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      pending ??= load().then((c) => (loaded = c));
      pending.then(
        () => live && setReady(true),
        (e) => {
          pending = null;
          if (live) setFailed(String(e));
        },
      );
      return () => {
        live = false;
      };
    }, []);
    if (loaded) {
      const Loaded = loaded;
      return <Loaded {...props} />;
    }
    return failed ? <p class="state error">{t('view.loadFailed', { error: failed })}</p> : <div aria-busy="true" />;
  };
}
