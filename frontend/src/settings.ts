// The settings page: what the built parts of the core read, written through the core so that
// its refusals reach the user.
import type { Commands } from './commands';
import { byId, h } from './dom';
import { showMessage } from './messages';
import type { ToolRow } from './sidebar';

const CLOSE_CHOICES: [string, string][] = [
  ['ask', '询问'],
  ['quit', '退出程序'],
  ['hide', '隐藏到后台'],
];

export class SettingsPage {
  constructor(
    private cmds: Commands,
    private tools: () => ToolRow[],
    private toolsChanged: () => Promise<void>,
  ) {}

  get open(): boolean {
    return !byId('settings').hidden;
  }

  toggle(): void {
    if (this.open) this.close();
    else void this.show();
  }

  close(): void {
    byId('settings').hidden = true;
    byId('terminals').hidden = false;
  }

  async show(): Promise<void> {
    const page = byId('settings');
    let settings: Record<string, string> = {};
    let gpuOff = false;
    try {
      [settings, gpuOff] = await Promise.all([this.cmds.allSettings(), this.cmds.gpuDisabled()]);
    } catch (e) {
      showMessage(e instanceof Error ? e.message : String(e));
    }
    const status = h('p', { id: 'settings-status', class: 'status', role: 'status' });
    const report = (text: string, ok: boolean) => {
      status.textContent = text;
      status.className = `status ${ok ? 'ok' : 'error'}`;
      if (!ok) showMessage(text);
    };

    const close = h('select', { id: 'setting-close-behavior' }) as HTMLSelectElement;
    for (const [value, label] of CLOSE_CHOICES) close.append(h('option', { value }, label));
    close.value = settings['app.closeBehavior'] ?? 'ask';
    close.addEventListener('change', async () => {
      try {
        await this.cmds.setSetting('app.closeBehavior', close.value);
        report('已保存：关闭窗口时的行为', true);
      } catch (e) {
        report(e instanceof Error ? e.message : String(e), false);
      }
    });

    const gpu = h('input', { id: 'setting-disable-gpu', type: 'checkbox' }) as HTMLInputElement;
    gpu.checked = gpuOff;
    gpu.addEventListener('change', async () => {
      try {
        await this.cmds.setGpuDisabled(gpu.checked);
        report('已保存：下次启动时生效', true);
      } catch (e) {
        gpu.checked = !gpu.checked;
        report(e instanceof Error ? e.message : String(e), false);
      }
    });

    const rows = this.tools().map((t) => {
      const input = h('input', { type: 'text', spellcheck: 'false', placeholder: t.name, 'data-tool': t.id }) as HTMLInputElement;
      this.cmds.getToolCustomPath(t.id).then(
        (p) => (input.value = p ?? ''),
        (e) => showMessage(e instanceof Error ? e.message : String(e)),
      );
      const save = async (value: string | null) => {
        try {
          await this.cmds.setToolCustomPath(t.id, value);
          input.value = value ?? '';
          report(`已保存：${t.name} 的可执行文件路径`, true);
          await this.toolsChanged();
        } catch (e) {
          report(e instanceof Error ? e.message : String(e), false);
        }
      };
      return h(
        'tr',
        { 'data-tool': t.id },
        h('th', {}, t.name),
        h('td', {}, input),
        h('td', {}, h('button', { class: 'save', onclick: () => void save(input.value.trim() || null) }, '保存')),
        h('td', {}, h('button', { class: 'clear', onclick: () => void save(null) }, '清除')),
      );
    });

    page.replaceChildren(
      h('header', {}, h('h2', {}, '设置'), h('button', { id: 'close-settings', onclick: () => this.close() }, '返回终端')),
      h('section', {}, h('label', {}, '关闭主窗口时 ', close)),
      h('section', {}, h('label', {}, gpu, ' 禁用 GPU 加速（软件渲染，下次启动生效）')),
      h('section', {}, h('h3', {}, '工具可执行文件路径'), h('table', { class: 'tool-paths' }, ...rows)),
      status,
    );
    byId('terminals').hidden = true;
    page.hidden = false;
  }
}
