// What a tool can start in, from the modes its spawn configuration takes: continuing the last
// session is a resume of the newest one, so it needs resume too.
export type DialogMode = 'new' | 'continue' | 'resume' | 'with_prompt';

export function modesOf(tool: { resumable: boolean; spawnModes: readonly string[] }): DialogMode[] {
  const modes: DialogMode[] = ['new'];
  if (tool.resumable && tool.spawnModes.includes('resume')) modes.push('continue', 'resume');
  if (tool.spawnModes.includes('with_prompt')) modes.push('with_prompt');
  return modes;
}
