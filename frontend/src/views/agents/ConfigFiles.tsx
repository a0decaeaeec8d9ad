// A tool's configuration: the form of its API settings beside its files as raw text, read from
// the core, edited in the code editor and written back whole. A refusal stays under the editor with
// the user's text kept; the file on disk is what the core left. Saving either side reloads the
// other, so neither shows what the file no longer holds.
import { useEffect, useState } from 'preact/hooks';

import { errorText, toast } from '../../app/toasts';
import { isRemote, workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { CodeEditor } from '../../kit/CodeEditor';
import { ErrorState, Loading } from '../../kit/States';
import { ApiSettingsForm } from './ApiSettingsForm';
import { ws } from './store';
import type { AgentTool, ConfigFile } from './tools';

function FileEditor({ tool, file, revision, onSaved }: { tool: AgentTool; file: ConfigFile; revision: number; onSaved: () => void }) {
  const [stored, setStored] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const load = () => {
    setLoadError(null);
    file.read(ws()).then(
      (v) => {
        setStored(v ?? '');
        setText(v ?? '');
        setRefusal(null);
      },
      (e) => setLoadError(errorText(e)),
    );
  };
  useEffect(load, [tool.id, file.id, workspace.value, revision]);
  const save = async () => {
    try {
      await file.write(text, ws());
      setStored(text);
      setRefusal(null);
      toast(t('agents.fileSaved', { file: file.label }));
      onSaved();
    } catch (e) {
      setRefusal(errorText(e));
    }
  };
  const label = t('agents.fileOf', { file: file.label, name: tool.name });
  if (!file.remote && isRemote()) return <p class="muted">{t('agents.fileLocalOnly', { file: file.label })}</p>;
  if (loadError) return <ErrorState text={loadError} retry={load} />;
  if (stored === null) return <Loading />;
  return (
    <section class="config-file" aria-label={label}>
      <h4 class="mono">{file.label}</h4>
      <CodeEditor label={label} value={stored} onChange={setText} language={file.language === 'json' ? 'json' : 'text'} />
      {refusal && (
        <p class="field-error" role="alert" aria-label={t('agents.refusalOf', { file: file.label })}>
          {refusal}
        </p>
      )}
      <div class="section-actions">
        <button class="primary" disabled={text === stored} aria-label={t('agents.saveFile', { file: file.label })} onClick={() => void save()}>
          {t('common.save')}
        </button>
        <button aria-label={t('agents.reloadFile', { file: file.label })} onClick={load}>
          {t('agents.reload')}
        </button>
      </div>
    </section>
  );
}

export function ConfigFiles({ tool }: { tool: AgentTool }) {
  const [revision, setRevision] = useState(0);
  const saved = () => setRevision((r) => r + 1);
  return (
    <section class="agent-section config-layout" aria-label={t('agents.config')}>
      {tool.settings && <ApiSettingsForm tool={tool} revision={revision} onSaved={saved} />}
      {tool.files?.map((f) => (
        <FileEditor key={f.id} tool={tool} file={f} revision={revision} onSaved={saved} />
      ))}
    </section>
  );
}
