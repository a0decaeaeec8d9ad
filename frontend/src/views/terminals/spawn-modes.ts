// What a tool can start in, from the modes its spawn configuration takes: continuing the last
// session is a resume of the newest one, so it needs resume too.
export type DialogMode = 'new' | 'continue' | 'resume' | 'with_prompt';

export function modesOf(tool: { resumable: boolean; spawnModes: readonly string[] }): DialogMode[] {
  const modes: DialogMode[] = ['new'];
  if (tool.resumable && tool.spawnModes.includes('resume')) modes.push('continue', 'resume');
  if (tool.spawnModes.includes('with_prompt')) modes.push('with_prompt');
  return modes;
}

export interface ResumeChoice {
  id: string;
  label: string;
}

// A tool's listed sessions as the resume choices of one folder. Claude Code's quick listing
// covers every folder, names each by its encoded folder (every character but ASCII letters and
// digits as "-"), has no titles and gives the time as seconds since 1970; the other tools list
// the folder's own with a title and a local time.
export function resumeChoices(list: readonly { id: string; project_path: string; title: string | null; updated_at: string }[], folder: string): ResumeChoice[] {
  const encoded = folder.replace(/[^A-Za-z0-9]/g, '-');
  const when = (t: string) => {
    if (!/^\d+$/.test(t)) return t.slice(0, 16).replace('T', ' ');
    const d = new Date(Number(t) * 1000);
    const two = (n: number) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  };
  return list
    .filter((s) => s.project_path === folder || s.project_path === encoded)
    .map((s) => ({ id: s.id, label: `${s.title || s.id} · ${when(s.updated_at)}` }));
}
