// The sidebar: the nine agent tools with version, path and enabled flag; the project folder;
// the snippet list with its editor.
import type { Commands, Snippet, ToolDetectionResult } from './commands';
import { byId, h } from './dom';
import { showMessage } from './messages';

const PROJECT_KEY = 'tarnlex.projectPath';

export interface ToolRow {
  id: string;
  name: string;
  version: string | null;
  installed: boolean;
  path: string;          // the custom executable path, else the name looked up on PATH
  enabled: boolean;
  detecting: boolean;
  models: { id: string; name: string; is_default: boolean }[];
  defaultModel: string;
  installHint: string;
}

// Detection answers "installed" for a tool that runs but gave no version in time.
const VERSION_UNKNOWN = 'installed';

export class Sidebar {
  tools: ToolRow[] = [];
  private detecting = new Set<string>();
  // Background detection results by event, so a load still waiting on its answers does not undo them.
  private versionEvents = 0;
  private lastVersions: Record<string, string | null> = {};
  onLaunch: (tool: ToolRow) => void = () => {};

  constructor(
    private cmds: Commands,
    private insert: (text: string) => Promise<boolean>,
  ) {
    const project = byId<HTMLInputElement>('project-path');
    project.value = localStorage.getItem(PROJECT_KEY) ?? '';
    project.addEventListener('change', () => localStorage.setItem(PROJECT_KEY, project.value.trim()));
    byId('refresh-tools').addEventListener('click', () => void this.redetect());
    byId('new-snippet').addEventListener('click', () => this.editSnippet(null));
  }

  projectPath(): string {
    return byId<HTMLInputElement>('project-path').value.trim();
  }

  setProjectPath(path: string): void {
    byId<HTMLInputElement>('project-path').value = path;
    localStorage.setItem(PROJECT_KEY, path);
  }

  // The cached detection answers at once; a stale cache refreshes in the background and says so by events.
  async loadTools(detect: () => Promise<ToolDetectionResult[]> = this.cmds.detectAllToolsCached): Promise<void> {
    const versionsSeenAtStart = this.versionEvents;
    const [detected, listed] = await Promise.all([detect(), this.cmds.listTools()]);
    const enabled = new Map(listed.map((t) => [t.id, t.is_enabled]));
    const paths = await Promise.all(detected.map((t) => this.cmds.getToolCustomPath(t.id).catch(() => null)));
    this.tools = detected.map((t, i) => ({
      id: t.id,
      name: t.display_name,
      version: t.version,
      installed: t.is_installed || t.version !== null,
      path: paths[i] ?? t.executable,
      enabled: enabled.get(t.id) ?? true,
      detecting: this.detecting.has(t.id),
      models: t.models,
      defaultModel: t.default_model,
      installHint: t.install_hint,
    }));
    // Versions that arrived while this load was waiting are newer than what it read.
    if (this.versionEvents !== versionsSeenAtStart) this.applyVersions(this.lastVersions);
    this.renderTools();
  }

  detectionStarted(ids: string[]): void {
    for (const id of ids) this.detecting.add(id);
    for (const t of this.tools) t.detecting = this.detecting.has(t.id);
    this.renderTools();
  }

  // The background refresh sends every tool's version (null when not found). Asking the cached
  // detection again would start another refresh while any tool is missing, so the payload is used.
  async versionsUpdated(versions: Record<string, string | null>): Promise<void> {
    this.versionEvents++;
    this.lastVersions = versions;
    this.detecting.clear();
    this.applyVersions(versions);
    this.renderTools();
    const listed = await this.cmds.listTools();
    for (const t of this.tools) t.enabled = listed.find((l) => l.id === t.id)?.is_enabled ?? t.enabled;
    this.renderTools();
  }

  private applyVersions(versions: Record<string, string | null>): void {
    for (const t of this.tools) {
      t.detecting = this.detecting.has(t.id);
      if (!(t.id in versions)) continue;
      t.version = versions[t.id];
      t.installed = t.version !== null;
    }
  }

  private async redetect(): Promise<void> {
    this.detectionStarted(this.tools.map((t) => t.id));
    try {
      this.detecting.clear();
      await this.loadTools(this.cmds.detectAllTools);
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    } finally {
      this.detecting.clear();
      for (const t of this.tools) t.detecting = false;
      this.renderTools();
    }
  }

  private async setEnabled(tool: ToolRow, enabled: boolean): Promise<void> {
    try {
      await this.cmds.setToolEnabled(tool.id, enabled);
      tool.enabled = enabled;
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
    this.renderTools();
  }

  renderTools(): void {
    const list = byId('tool-list');
    list.replaceChildren(
      ...this.tools.map((t) => {
        const known = t.version !== null && t.version !== VERSION_UNKNOWN;
        const version = t.detecting ? '检测中…' : !t.installed ? '未安装' : known ? t.version! : '已安装';
        const toggle = h('input', { type: 'checkbox', class: 'enabled', title: '启用' }) as HTMLInputElement;
        toggle.checked = t.enabled;
        toggle.addEventListener('change', () => void this.setEnabled(t, toggle.checked));
        return h(
          'li',
          { class: `tool${t.installed ? ' installed' : ''}${t.enabled ? '' : ' disabled'}`, 'data-tool': t.id },
          h('div', { class: 'row' }, toggle, h('span', { class: 'name' }, t.name), h('span', { class: 'version' }, version)),
          h('div', { class: 'path', title: t.installed ? t.path : t.installHint }, t.installed ? t.path : `安装: ${t.installHint || t.path}`),
          h('button', { class: 'launch', title: `在终端中启动 ${t.name}`, disabled: !t.enabled, onclick: () => this.onLaunch(t) }, '启动'),
        );
      }),
    );
  }

  async loadSnippets(): Promise<void> {
    const snippets = await this.cmds.listSnippets();
    byId('snippet-list').replaceChildren(
      ...snippets.map((s) =>
        h(
          'li',
          { class: 'snippet', 'data-snippet': s.id, title: s.content },
          h('span', { class: 'name' }, s.title),
          s.use_count ? h('span', { class: 'count' }, String(s.use_count)) : null,
          h('button', { class: 'insert', title: '插入到当前终端', onclick: () => void this.useSnippet(s) }, '插入'),
          h('button', { class: 'edit', title: '编辑', onclick: () => this.editSnippet(s) }, '✎'),
          h('button', { class: 'delete', title: '删除', onclick: () => void this.deleteSnippet(s) }, '🗑'),
        ),
      ),
    );
  }

  private async useSnippet(s: Snippet): Promise<void> {
    try {
      if (!(await this.insert(s.content))) return;
      await this.cmds.useSnippet(s.id);
      await this.loadSnippets();
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
  }

  private async deleteSnippet(s: Snippet): Promise<void> {
    if (!confirm(`删除代码片段「${s.title}」？`)) return;
    try {
      await this.cmds.deleteSnippet(s.id);
      await this.loadSnippets();
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
  }

  private editSnippet(s: Snippet | null): void {
    const dialog = byId<HTMLDialogElement>('snippet-dialog');
    const title = byId<HTMLInputElement>('snippet-title');
    const category = byId<HTMLInputElement>('snippet-category');
    const content = byId<HTMLTextAreaElement>('snippet-content');
    byId('snippet-dialog-title').textContent = s ? '编辑代码片段' : '新建代码片段';
    title.value = s?.title ?? '';
    category.value = (s?.category as string | undefined) ?? '';
    content.value = s?.content ?? '';
    dialog.onclose = async () => {
      if (dialog.returnValue !== 'save') return;
      const input = { title: title.value, content: content.value, category: category.value.trim() || null };
      try {
        if (s) await this.cmds.updateSnippet(s.id, input);
        else await this.cmds.createSnippet(input);
        await this.loadSnippets();
      } catch (e) {
        showMessage(e instanceof Error ? e.message : String(e));
      }
    };
    dialog.returnValue = '';
    dialog.showModal();
  }
}
