// A text editor (configuration files, remote files, commit messages) on CodeMirror 6, loaded the
// first time an editor is shown. The editor owns its text: typing flows out through onChange, and
// only a `value` the caller itself changed replaces the text. A caller handing back what the
// editor reported is no change: replacing the text then would report it again, and keys typed
// meanwhile would be lost or fed round for ever. A new `goTo` moves the cursor to its line.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n';
import type { EditorHandle } from './codemirror';

export function CodeEditor(p: {
  value: string;
  onChange?: (v: string) => void;
  language?: 'json' | 'markdown' | 'text';
  readOnly?: boolean;
  // Long lines wrap at the editor's edge (prose such as a commit message) instead of scrolling.
  wrap?: boolean;
  label: string;
  goTo?: { line: number; seq: number } | null;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  // The text as the caller last knew it: what it gave, or what the editor reported since.
  const known = useRef(p.value);
  // The caller's latest props, for the editor made once (and maybe after later renders).
  const latest = useRef(p);
  latest.current = p;
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    import('./codemirror')
      .then((m) => {
        if (!live || !host.current) return;
        const { value, language, readOnly, wrap, label, goTo } = latest.current;
        known.current = value;
        const onChange = (v: string) => {
          known.current = v;
          latest.current.onChange?.(v);
        };
        editor.current = m.createEditor(host.current, value, { language: language ?? 'text', readOnly: !!readOnly, wrap: !!wrap, onChange, label });
        if (goTo) editor.current.goToLine(goTo.line);
      })
      .catch((e) => setFailed(String(e)));
    return () => {
      live = false;
      editor.current?.destroy();
    };
  }, []);
  // Judged in the render's own task: a deferred effect could see a key typed after the render,
  // take the render's older text for the caller's and put it back, moving the cursor to the start.
  useLayoutEffect(() => {
    if (!editor.current || p.value === known.current) return;
    known.current = p.value;
    editor.current.setValue(p.value);
  }, [p.value]);
  useEffect(() => {
    if (p.goTo) editor.current?.goToLine(p.goTo.line);
  }, [p.goTo?.seq]);
  return failed ? <p class="state error">{t('editor.loadFailed', { error: failed })}</p> : <div ref={host} class="code-editor" />;
}

export function DiffView(p: { original: string; modified: string; label: string; unified?: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let destroy: (() => void) | null = null;
    let live = true;
    void import('./codemirror').then((m) => {
      if (live && host.current) destroy = m.createDiff(host.current, p.original, p.modified, p.unified);
    });
    return () => {
      live = false;
      destroy?.();
    };
  }, [p.original, p.modified, p.unified]);
  return <div ref={host} class="diff-view" aria-label={p.label} />;
}
