// Shows the confirm and prompt dialogs views ask for (app/dialogs.ts), one over the other.
import { useState } from 'preact/hooks';

import { dialogs, type DialogRequest } from '../app/dialogs';
import { t } from '../i18n';
import { Modal } from './Modal';

function One({ req }: { req: DialogRequest }) {
  const [value, setValue] = useState(req.input?.value ?? '');
  const missing = !!req.input?.required && !value.trim();
  const ok = () => {
    if (!missing) req.resolve(req.input ? value : '');
  };
  return (
    <Modal title={req.title} onClose={() => req.resolve(null)}>
      {req.body && (
        <div class="dialog-body">
          {/* A text body's lines (a path, then the question about it) stand apart, not run together. */}
          {typeof req.body === 'string' ? req.body.split('\n').map((line, i) => <p key={i}>{line}</p>) : req.body}
        </div>
      )}
      {req.input && (
        <label>
          {/* The field's name is this text alone, not the "required" mark after it. */}
          <span class="label">{req.input.label}</span>
          {req.input.multiline ? (
            <textarea rows={5} value={value} onInput={(e) => setValue(e.currentTarget.value)} />
          ) : (
            <input
              type="text"
              value={value}
              autoFocus
              onInput={(e) => setValue(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Enter' && ok()}
            />
          )}
          {missing && <span class="field-error" role="alert">{t('field.required')}</span>}
        </label>
      )}
      <div class="dialog-actions">
        <button class={req.danger ? 'danger' : 'primary'} disabled={missing} onClick={ok}>
          {req.okLabel ?? t('common.ok')}
        </button>
        {/* A dangerous question starts on Cancel: Enter alone must not do the harm. */}
        <button autoFocus={req.danger} onClick={() => req.resolve(null)}>
          {req.cancelLabel ?? t('common.cancel')}
        </button>
      </div>
    </Modal>
  );
}

export function DialogHost() {
  return (
    <>
      {dialogs.value.map((d) => (
        <One key={d.id} req={d} />
      ))}
    </>
  );
}
