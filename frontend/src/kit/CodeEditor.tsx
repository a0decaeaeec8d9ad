// A text editor (configuration files, remote files, commit messages) on CodeMirror 6, loaded the
// first time an editor is shown. The value flows out through onChange; a new `value` from the
// caller replaces the text, and a new `goTo` moves the cursor to its line.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n';
import type { EditorHandle } from './codemirror';

export function CodeEditor(p: {
  value: string;
  onChange?: (v: string) => void;
  language?: 'json' | 'markdown' | 'text';
  readOnly?: boolean;
  label: string;
  goTo?: { line: number; seq: number } | null;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    import('./codemirror')
      .then((m) => {
        if (!live || !host.current) return;
        editor.current = m.createEditor(host.current, p.value, { language: p.language ?? 'text', readOnly: !!p.readOnly, onChange: (v) => p.onChange?.(v), label: p.label });
        if (p.goTo) editor.current.goToLine(p.goTo.line);
      })
      .catch((e) => setFailed(String(e)));
    return () => {
      live = false;
      editor.current?.destroy();
    };
  }, []);
  useEffect(() => editor.current?.setValue(p.value), [p.value]);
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
