// One agent tool's page: the sections the tool has (profiles, rotation, account, API settings and
// configuration files, MCP servers, its own extras), one shown at a time. Every tool's page is
// this component.
import type { ComponentType } from 'preact';

import { t, type MessageKey } from '../../i18n';
import { Account } from './Account';
import { ClaudeExtras } from './ClaudeExtras';
import { CodexExtras } from './CodexExtras';
import { ConfigFiles } from './ConfigFiles';
import { McpServers } from './McpServers';
import { Profiles } from './Profiles';
import { Rotation } from './Rotation';
import { agentSection, type Section } from './store';
import type { AgentTool } from './tools';

// Settings of a tool beyond the shared sections.
const EXTRAS: Record<string, ComponentType> = { 'claude-code': ClaudeExtras, codex: CodexExtras };

export function sectionsOf(tool: AgentTool): { id: Section; title: MessageKey }[] {
  const out: { id: Section; title: MessageKey }[] = [];
  if (tool.profiles) out.push({ id: 'profiles', title: 'agents.profiles' });
  if (tool.profiles) out.push({ id: 'rotation', title: 'agents.rotation' });
  if (tool.auth) out.push({ id: 'account', title: 'agents.account' });
  if (tool.files || tool.settings) out.push({ id: 'config', title: 'agents.config' });
  if (tool.mcp) out.push({ id: 'mcp', title: 'agents.mcp' });
  if (EXTRAS[tool.id]) out.push({ id: 'extras', title: 'agents.extras' });
  return out;
}

export function ToolPage({ tool }: { tool: AgentTool }) {
  const sections = sectionsOf(tool);
  const current = sections.find((s) => s.id === agentSection.value) ?? sections[0];
  const Extras = EXTRAS[tool.id];
  return (
    <div class="page agent-page" data-tool={tool.id}>
      <header class="page-head">
        <h2>{tool.name}</h2>
      </header>
      <nav class="section-tabs" role="tablist" aria-label={t('agents.sectionsOf', { name: tool.name })}>
        {sections.map((s) => (
          <button key={s.id} role="tab" aria-selected={s.id === current.id} class={s.id === current.id ? 'active' : ''} onClick={() => (agentSection.value = s.id)}>
            {t(s.title)}
          </button>
        ))}
      </nav>
      {current.id === 'profiles' && <Profiles key={tool.id} tool={tool} />}
      {current.id === 'rotation' && <Rotation key={tool.id} tool={tool} />}
      {current.id === 'account' && <Account key={tool.id} tool={tool} />}
      {current.id === 'config' && <ConfigFiles key={tool.id} tool={tool} />}
      {current.id === 'mcp' && <McpServers key={tool.id} tool={tool} />}
      {current.id === 'extras' && Extras && <Extras />}
    </div>
  );
}
