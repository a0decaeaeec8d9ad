// The form of a new or changed task: name, command, working folder, port and environment.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';

import { t } from '../../i18n';
import { FolderField, TextField } from '../../kit/fields';
import { expandFolder } from '../../kit/folder';
import { Modal } from '../../kit/Modal';
import type { ProjectTask } from './api';
import { draftOf, readDraft, taskName, type DraftErrors, type TaskDraft } from './model';
import { save } from './store';

// The task being edited; null for a new one. Unset while the form is closed.
const editing = signal<{ task: ProjectTask | null } | null>(null);

export function openTaskDialog(task: ProjectTask | null): void {
  editing.value = { task };
}

function Form(p: { task: ProjectTask | null }) {
  const [draft, setDraft] = useState<TaskDraft>(() => draftOf(p.task));
  const [errors, setErrors] = useState<DraftErrors>({});
  const [saving, setSaving] = useState(false);
  const set = (key: keyof TaskDraft) => (value: string) => setDraft({ ...draft, [key]: value });
  const submit = async () => {
    const read = readDraft({ ...draft, cwd: expandFolder(draft.cwd) }, {
      required: t('field.required'),
      port: t('tasks.badPort'),
      envLine: (line) => t('tasks.badEnv', { line }),
    }, p.task);
    if ('errors' in read) return setErrors(read.errors);
    setErrors({});
    setSaving(true);
    const ok = await save(p.task, read.fields);
    setSaving(false);
    if (ok) editing.value = null;
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <TextField label={t('tasks.name')} value={draft.name} error={errors.name} onInput={set('name')} />
      <TextField label={t('tasks.command')} value={draft.command} error={errors.command} mono onInput={set('command')} />
      <FolderField label={t('tasks.cwd')} value={draft.cwd} hint={t('tasks.cwdHint')} onInput={set('cwd')} />
      <TextField label={t('tasks.port')} value={draft.port} error={errors.port} onInput={set('port')} />
      <TextField label={t('tasks.env')} value={draft.env} error={errors.env} hint={t('tasks.envHint')} multiline rows={3} onInput={set('env')} />
      <div class="dialog-actions">
        <button type="submit" class="primary" disabled={saving}>
          {t('common.save')}
        </button>
        <button type="button" onClick={() => (editing.value = null)}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

export function TaskDialog() {
  const current = editing.value;
  if (!current) return null;
  const title = current.task ? t('tasks.editTitle', { name: taskName(current.task) }) : t('tasks.new');
  return (
    <Modal title={title} onClose={() => (editing.value = null)}>
      <Form task={current.task} />
    </Modal>
  );
}
