// A modal dialog over the page: the native <dialog> (focus trap, Escape), opened while mounted.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d || d.open) return;
    d.showModal();
    // The field the dialog starts in shows its proposed text selected, as the desktop's dialogs
    // do: what a person types replaces it. Where the caret lands on its own differs between focus paths.
    const field = document.activeElement;
    if (field instanceof HTMLInputElement && field.type === 'text' && d.contains(field)) field.select();
  }, []);
  return (
    <dialog
      ref={ref}
      class={props.wide ? 'modal wide' : 'modal'}
      aria-label={props.title}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
    >
      <h3>{props.title}</h3>
      {props.children}
    </dialog>
  );
}
