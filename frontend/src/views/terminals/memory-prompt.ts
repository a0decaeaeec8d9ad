// A new agent session of a project can start knowing what earlier sessions of it found: the
// project's memories as one prompt block, written to a file in the temporary folder under the
// tab's session id (the file stays, so the person can read what the agent was given) and handed
// to the tool as an extra system prompt. Only Claude Code reads one from a file.
import { invoke } from '../../ipc/invoke';

const MEMORY_FLAG: Record<string, string> = { 'claude-code': '--append-system-prompt-file' };

export function takesMemories(toolId: string): boolean {
  return toolId in MEMORY_FLAG;
}

// The block of the folder's memories, empty when it has none to give.
export function memoryBlock(projectPath: string): Promise<string> {
  return invoke('build_memory_prompt', { projectPath });
}

// The tool's arguments that hand it the folder's block; none when the block is empty.
export async function memoryArgs(toolId: string, projectPath: string, sessionId: string): Promise<string[]> {
  const flag = MEMORY_FLAG[toolId];
  const content = flag ? await memoryBlock(projectPath) : '';
  if (!content) return [];
  return [flag, await invoke('write_memory_prompt_file', { content, sessionId })];
}
