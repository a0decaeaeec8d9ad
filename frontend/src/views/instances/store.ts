// Instances of this machine and the import of their profiles and logins into this one.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../../ipc/invoke';

export type InstanceInfo = Reply<'InstanceInfo'>;

export type ImportableInstance = Reply<'InstanceChoice'>;

export interface ImportItem {
  import_id: string;
  name: string;
  tool_id: string;
  provider: string;
  auth_type: string;
  source_kind: 'profile' | 'current_oauth';
  detail: string | null;
  can_import: boolean;
  reason: string | null;
  already_exists: boolean;
  account_key: string | null;
}

export interface ImportPreview {
  source: ImportableInstance;
  items: ImportItem[];
}

export interface ImportResult {
  imported_count: number;
  replaced_count: number;
  skipped_count: number;
  imported_names: string[];
  replaced_names: string[];
  errors: string[];
}

export const instanceInfo = signal<InstanceInfo | null>(null);

export async function loadInstanceInfo(): Promise<void> {
  instanceInfo.value = await invoke('get_instance_info');
}

export const listInstances = () => invoke('list_importable_instances');

export const previewImport = (from: ImportableInstance) =>
  invoke<ImportPreview>('preview_importable_instance_profiles', { sourceInstanceId: from.instance_id, crossEnv: from.crossEnv });

export const runImport = (from: ImportableInstance, importIds: string[]) =>
  invoke<ImportResult>('import_profiles_from_instance', { sourceInstanceId: from.instance_id, importIds, crossEnv: from.crossEnv });

// What the import starts with ticked: everything that can come over.
export function initialSelection(items: ImportItem[]): Set<string> {
  return new Set(items.filter((i) => i.can_import).map((i) => i.import_id));
}
