// The machine's state in one line, for the message of a wait that ran out: a starved machine
// (a long run queue, time lost waiting for the CPU or memory) tells a slow page apart from a fault.
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';

function firstLine(path: string): string {
  try {
    return readFileSync(path, 'utf8').split('\n')[0]!.trim();
  } catch {
    return 'unreadable';
  }
}

export function machineLoad(): string {
  return (
    `the machine: ${availableParallelism()} cores, load ${firstLine('/proc/loadavg')}; ` +
    `pressure cpu ${firstLine('/proc/pressure/cpu')}, memory ${firstLine('/proc/pressure/memory')}, io ${firstLine('/proc/pressure/io')}`
  );
}
