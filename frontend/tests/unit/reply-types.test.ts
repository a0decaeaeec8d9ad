// The answers of commands that return the core's listed records are typed from the records' field
// lists, and plain answers (text, numbers, lists of them) from their values (src/ipc/replies.gen.ts). Each @ts-expect-error below is a mismatch the type check must
// catch: were the generated types loose or missing, tsc would fail on the unused directive.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { invoke, type ReplyOf } from '../../src/ipc/invoke';

const node: ReplyOf<'detect_local_nodejs'> = {
  nodeInstalled: true,
  nodeVersion: 'v20.20.2',
  nodePath: '/usr/bin/node',
  nodeMeetsMin: true,
  npmInstalled: true,
  npmVersion: '10.8.2',
  manager: null,
  minRequired: 18,
};

// Never called: only its types are checked.
function mismatches(): unknown[] {
  return [
    // @ts-expect-error the core writes nodeInstalled, not node_installed
    node.node_installed,
    // @ts-expect-error a version is text or null, never a number
    ((v: number) => v)(node.nodeVersion),
    // @ts-expect-error a command that answers a listed record takes no reply type of the page's own
    invoke<{ node_installed: boolean }>('detect_local_nodejs'),
    // @ts-expect-error a key the record does not have is refused in a literal of its type
    { ...node, node_path: '/usr/bin/node' } satisfies ReplyOf<'detect_local_nodejs'>,
    // @ts-expect-error a plain answer is typed too: the instance number is a number or null, never text
    invoke('get_instance_id').then((n: string | null) => n),
    // @ts-expect-error nor may the page name its own type for it
    invoke<number>('get_instance_id'),
  ];
}

test('the generated reply type of a command reads the keys the core writes', () => {
  assert.equal(typeof mismatches, 'function');
  const read = async (): Promise<boolean> => (await invoke('detect_local_nodejs')).nodeInstalled;
  assert.equal(typeof read, 'function');
  assert.equal(node.nodeInstalled && node.minRequired, 18);
});
