// A tool's login: the auth status, the account information, logging out on this machine, and a
// new login in steps (prepare, log in with the tool itself, then finalize as a profile, or abort),
// with the step shown.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { isRemote, workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { CheckField, SelectField, TextField } from '../../kit/fields';
import { Facts } from '../../kit/Facts';
import { ErrorState, Loading } from '../../kit/States';
import { tools as toolsApi } from '../terminals/api';
import { terminals } from '../terminals/terminals';
import { ws } from './store';
import type { AgentTool } from './tools';

// Claude Code logs in inside itself: a terminal of its own, through the login's proxy when the
// proxy settings give one (on by default where the tool's proxy switch is on).
function LoginTerminal({ tool }: { tool: AgentTool }) {
  const [proxy, setProxy] = useState<{ has: boolean; use: boolean } | null>(null);
  useEffect(() => {
    toolsApi.loginProxy(tool.id).then((p) => setProxy({ has: p.hasProxyConfig, use: p.hasProxyConfig && p.defaultEnabled }), report);
  }, [tool.id]);
  if (!proxy) return null;
  const open = () =>
    terminals.openAgent(tool.id, tool.name, { project_path: '', mode: 'new' }, { title: t('agents.loginTerminalTitle', { name: tool.name }), loginProxy: proxy.use }).then(
      () => toast(t('agents.loginTerminalOpened', { name: tool.name })),
      report,
    );
  return (
    <div class="section-actions">
      {proxy.has && <CheckField label={t('agents.loginThroughProxy')} checked={proxy.use} onChange={(use) => setProxy({ ...proxy, use })} />}
      <button onClick={() => void open()}>{t('agents.loginInTerminal')}</button>
    </div>
  );
}

type LoginStep = { step: 'idle' } | { step: 'prepared'; info: unknown } | { step: 'detected'; info: unknown } | { step: 'done'; text: string } | { step: 'failed'; text: string };

function NewLogin({ tool }: { tool: AgentTool }) {
  const login = tool.login!;
  const [state, setState] = useState<LoginStep>({ step: 'idle' });
  const [name, setName] = useState('');
  const [provider, setProvider] = useState(login.providers?.[0] ?? '');
  const fail = (e: unknown) => setState({ step: 'failed', text: errorText(e) });
  const prepare = () => login.prepare(ws(), provider).then((info) => setState({ step: 'prepared', info }), fail);
  const detect = () => login.detect!(provider).then((info) => setState({ step: 'detected', info }), fail);
  const finalize = () =>
    login.finalize(name.trim() || null, ws(), provider).then(() => {
      setState({ step: 'done', text: t('agents.loginSaved') });
      toast(t('agents.loginSaved'));
    }, fail);
  const abort = () => login.abort(ws()).then(() => setState({ step: 'idle' }), fail);
  const open = state.step === 'prepared' || state.step === 'detected';
  return (
    <section aria-label={t('agents.newLogin')}>
      <h4>{t('agents.newLogin')}</h4>
      <p class="login-step" role="status">
        {t(`agents.loginStep.${state.step}`)}
      </p>
      {login.providers && !open && <SelectField label={t('agents.provider')} value={provider} options={login.providers.map((v) => ({ value: v, label: v }))} onChange={setProvider} />}
      {open && <Facts label={t('agents.loginState')} facts={login.facts(state.info)} />}
      {open && tool.id === 'claude-code' && !isRemote() && <LoginTerminal tool={tool} />}
      {open && <TextField label={t('agents.profileName')} value={name} onInput={setName} />}
      {state.step === 'failed' && (
        <p class="field-error" role="alert">
          {state.text}
        </p>
      )}
      <div class="section-actions">
        {!open && <button onClick={() => void prepare()}>{t('agents.loginPrepare')}</button>}
        {open && login.detect && <button onClick={() => void detect()}>{t('agents.loginDetect')}</button>}
        {open && (
          <button class="primary" onClick={() => void finalize()}>
            {t('agents.loginFinalize')}
          </button>
        )}
        {open && <button onClick={() => void abort()}>{t('agents.loginAbort')}</button>}
      </div>
    </section>
  );
}

// The model aliases a status lists, with the one in use.
function aliasesOf(status: unknown): { aliases: string[]; current: string } {
  const s = (status ?? {}) as { modelAliases?: unknown; defaultModel?: unknown };
  const aliases = Array.isArray(s.modelAliases) ? s.modelAliases.filter((x): x is string => typeof x === 'string') : [];
  return { aliases, current: typeof s.defaultModel === 'string' ? s.defaultModel : '' };
}

function DefaultModel({ tool, status, onSet }: { tool: AgentTool; status: unknown; onSet: () => void }) {
  const { aliases, current } = aliasesOf(status);
  const [chosen, setChosen] = useState(current);
  useEffect(() => setChosen(current || aliases[0] || ''), [current, aliases.join('\n')]);
  if (!aliases.length) return null;
  const set = () =>
    tool.setDefaultModel!(chosen).then(() => {
      toast(t('agents.defaultModelSet', { alias: chosen }));
      onSet();
    }, report);
  return (
    <section aria-label={t('agents.defaultModel')}>
      <SelectField label={t('agents.defaultModel')} value={chosen} options={aliases.map((v) => ({ value: v, label: v }))} onChange={setChosen} />
      <button disabled={!chosen || chosen === current} onClick={() => void set()}>
        {t('agents.setDefaultModel')}
      </button>
    </section>
  );
}

export function Account({ tool }: { tool: AgentTool }) {
  const [status, setStatus] = useState<{ value: unknown } | { error: string } | null>(null);
  const [info, setInfo] = useState<unknown>(undefined);
  // A reload keeps the status shown until its answer comes; only a first showing waits with nothing.
  const load = () => {
    tool.auth!.status(ws()).then(
      (value) => setStatus({ value }),
      (e) => setStatus({ error: errorText(e) }),
    );
  };
  useEffect(() => {
    setStatus(null);
    load();
  }, [tool.id, workspace.value]);
  const loadInfo = () => tool.account!.load(null, ws()).then((v) => setInfo(v ?? null), report);
  const logout = async () => {
    if (!(await confirm(t('agents.logoutQuestion', { name: tool.name }), t('agents.logoutBody'), { danger: true, okLabel: t('agents.logout', { name: tool.name }) }))) return;
    try {
      await tool.logout!();
      toast(t('agents.loggedOut', { name: tool.name }));
      setInfo(undefined);
      load();
    } catch (e) {
      report(e);
    }
  };
  // The actions come with the status record above them: drawn before it, they would move down under
  // a pointer already on its way to them, and a click would land on the record instead.
  if (status === null)
    return (
      <section class="agent-section" aria-label={t('agents.account')}>
        <h4>{t('agents.authStatus')}</h4>
        <Loading />
      </section>
    );
  return (
    <section class="agent-section" aria-label={t('agents.account')}>
      <h4>{t('agents.authStatus')}</h4>
      {'error' in status ? <ErrorState text={status.error} retry={load} /> : <Facts label={t('agents.authStatus')} facts={tool.auth!.facts(status.value)} />}
      {tool.setDefaultModel && 'value' in status && <DefaultModel tool={tool} status={status.value} onSet={load} />}
      {tool.account && (
        <>
          <h4>{t('agents.accountInfo')}</h4>
          {info === undefined ? <button onClick={() => void loadInfo()}>{t('agents.loadAccount')}</button> : info === null ? <p class="muted">{t('agents.noAccount')}</p> : <Facts label={t('agents.accountInfo')} facts={tool.account.facts(info)} />}
        </>
      )}
      {tool.logout && !isRemote() && (
        <button class="danger" onClick={() => void logout()}>
          {t('agents.logout', { name: tool.name })}
        </button>
      )}
      {tool.login && <NewLogin tool={tool} />}
    </section>
  );
}
