// CodeMirror 6, in its own chunk: the editor and the side-by-side diff the kit's components show.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { json } from '@codemirror/lang-json';
import { markdown } from '@codemirror/lang-markdown';
import { MergeView, unifiedMergeView } from '@codemirror/merge';
import { Annotation, EditorState, type Extension } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';

import { holdSize, releaseSize } from './typed-field';

export interface EditorHandle {
  // Replaces the text with the caller's; this is not reported back through onChange.
  setValue(v: string): void;
  // Puts the cursor at the start of a 1-based line and scrolls it to the middle.
  goToLine(line: number): void;
  destroy(): void;
}

// Marks the caller's own replacement of the text, which onChange does not report back.
const fromCaller = Annotation.define<boolean>();

export function createEditor(
  parent: HTMLElement,
  value: string,
  o: { language: 'json' | 'markdown' | 'text'; readOnly: boolean; wrap: boolean; onChange: (v: string) => void; label: string },
): EditorHandle {
  const lang: Extension[] = o.language === 'json' ? [json()] : o.language === 'markdown' ? [markdown()] : [];
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: value,
      extensions: [
        lineNumbers(),
        highlightActiveLine(),
        history(),
        keymap.of([...defaultKeymap, ...historyKeymap]),
        EditorState.readOnly.of(o.readOnly),
        ...(o.wrap ? [EditorView.lineWrapping] : []),
        EditorView.contentAttributes.of({ 'aria-label': o.label }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !u.transactions.some((tr) => tr.annotation(fromCaller))) o.onChange(u.state.doc.toString());
          // Held while typed into (see holdSize), taken again when the lines grow or shrink.
          if (u.focusChanged || (u.heightChanged && u.view.hasFocus)) {
            releaseSize(parent);
            if (u.view.hasFocus) holdSize(parent);
          }
        }),
        ...lang,
      ],
    }),
  });
  return {
    setValue(v) {
      if (v !== view.state.doc.toString()) view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: v }, annotations: fromCaller.of(true) });
    },
    goToLine(n) {
      const line = view.state.doc.line(Math.min(Math.max(1, n), view.state.doc.lines));
      view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: 'center' }) });
      view.focus();
    },
    destroy: () => view.destroy(),
  };
}

// Side by side, or one column with the removed lines shown above the added ones.
export function createDiff(parent: HTMLElement, original: string, modified: string, unified = false): () => void {
  const readOnly = [EditorState.readOnly.of(true), EditorView.editable.of(false), lineNumbers()];
  if (unified) {
    const view = new EditorView({ parent, doc: modified, extensions: [...readOnly, unifiedMergeView({ original, mergeControls: false })] });
    return () => view.destroy();
  }
  const view = new MergeView({ a: { doc: original, extensions: readOnly }, b: { doc: modified, extensions: readOnly }, parent });
  return () => view.destroy();
}
