// The body of pty_snapshot: columns and rows as little-endian 16-bit values, then terminal
// output that recreates the screen when replayed into an emulator of that size.
export interface Snapshot {
  cols: number;
  rows: number;
  data: Uint8Array;
}

export function decodeSnapshot(body: Uint8Array): Snapshot {
  if (body.length < 4) throw new Error(`快照数据不完整（${body.length} 字节）`);
  return {
    cols: body[0] | (body[1] << 8),
    rows: body[2] | (body[3] << 8),
    data: body.subarray(4),
  };
}
