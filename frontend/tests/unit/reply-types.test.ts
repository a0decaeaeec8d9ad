// The answers of commands that return the core's listed records are typed from the records' field
// lists, plain answers (text, numbers, lists of them) from their values, records whose members
// depend on their kind as one object per kind, and raw bytes as bytes (src/ipc/replies.gen.ts).
// Each @ts-expect-error below is a mismatch the type check must catch: were the generated types
// loose or missing, tsc would fail on the unused directive.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { invoke, invokeBytes, type ReplyOf } from '../../src/ipc/invoke';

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

const image: ReplyOf<'read_clipboard_image'> = { status: 'data', path: '/tmp/a.png' };
const block: ReplyOf<'read_transcript_page'>[number]['blocks'][number] = { type: 'toolUse', id: 't1', name: 'Read', input: {} };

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
    // @ts-expect-error a picture's path is there only when the status says so
    ((i: ReplyOf<'read_clipboard_image'>) => i.path)(image),
    // @ts-expect-error each kind has its own members: a picture read without a path is no picture
    { status: 'data' } satisfies ReplyOf<'read_clipboard_image'>,
    // @ts-expect-error a tag the core does not write is refused
    { status: 'empty' } satisfies ReplyOf<'read_clipboard_image'>,
    // @ts-expect-error a text block has no tool name
    block.type === 'text' && block.name,
    // @ts-expect-error a stored pet manifest leaves out empty states: the page must expect none
    invoke('pet_pack_list').then((packs) => Object.keys(packs[0].manifest.states)),
    // @ts-expect-error terminal output is bytes, never text
    invoke('pty_read', { pid: 1 }).then((out: string) => out),
    // @ts-expect-error only the commands that answer bytes are read as bytes
    invokeBytes('detect_local_nodejs'),
  ];
}

test('the generated reply type of a command reads the keys the core writes', () => {
  assert.equal(typeof mismatches, 'function');
  const read = async (): Promise<boolean> => (await invoke('detect_local_nodejs')).nodeInstalled;
  assert.equal(typeof read, 'function');
  assert.equal(node.nodeInstalled && node.minRequired, 18);
  assert.equal(image.status === 'data' && image.path, '/tmp/a.png');
  assert.equal(block.type === 'toolUse' && block.name, 'Read');
});
