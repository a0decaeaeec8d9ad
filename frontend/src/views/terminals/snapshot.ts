// The body of pty_snapshot: columns and rows as little-endian 16-bit values, the output offset
// the screen ends at as a little-endian 64-bit value (reads resume there), then terminal output
// that recreates the screen when replayed into an emulator of that size.
import { t } from '../../i18n';

export interface Snapshot {
  cols: number;
  rows: number;
  offset: number;
  data: Uint8Array;
}

const HEAD = 12;

export function decodeSnapshot(body: Uint8Array): Snapshot {
  if (body.length < HEAD) throw new Error(t('terminal.snapshotShort', { bytes: body.length }));
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  return {
    cols: view.getUint16(0, true),
    rows: view.getUint16(2, true),
    // Exact below 2^53 bytes of output, which no terminal reaches.
    offset: Number(view.getBigUint64(4, true)),
    data: body.subarray(HEAD),
  };
}
