// Where the application's own windows may stand: the main window's work area and rectangle, and a
// spot beside it for another window, so that none of ours covers the person's work. Logical
// pixels throughout.
import { invokeWindow } from '../ipc/invoke';

export interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}
interface Size {
  width: number;
  height: number;
}

interface Monitor {
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
  scaleFactor: number;
}

// The main window's work area and its own rectangle; none where the shell cannot tell.
export async function mainWindowArea(): Promise<{ work: Area; main: Area } | null> {
  const label = { label: 'main' };
  const [monitor, pos, size] = await Promise.all([
    invokeWindow<Monitor | null>('plugin:window|current_monitor', label),
    invokeWindow<{ x: number; y: number }>('plugin:window|outer_position', label),
    invokeWindow<Size>('plugin:window|inner_size', label),
  ]).catch(() => [null, null, null] as const);
  if (!monitor || !pos || !size) return null;
  const f = monitor.scaleFactor;
  const w = monitor.workArea;
  return {
    work: { x: w.position.x / f, y: w.position.y / f, width: w.size.width / f, height: w.size.height / f },
    main: { x: pos.x / f, y: pos.y / f, width: size.width / f, height: size.height / f },
  };
}

// The wanted size, no larger than the work area.
export function fitted(work: Area, want: Size): Size {
  return { width: Math.min(want.width, Math.floor(work.width)), height: Math.min(want.height, Math.floor(work.height)) };
}

// A window beside the main one inside the work area: in the widest free strip to its right or
// left (else below or above), as large as wanted or as the strip allows; none where no strip holds
// the smallest useful size.
export function besideMain(main: Area, work: Area, want: Size, min: Size): Area | null {
  const right = work.x + work.width - (main.x + main.width);
  const left = main.x - work.x;
  const below = work.y + work.height - (main.y + main.height);
  const above = main.y - work.y;
  const strips: Area[] = [
    { x: main.x + main.width, y: work.y, width: right, height: work.height },
    { x: work.x, y: work.y, width: left, height: work.height },
    { x: work.x, y: main.y + main.height, width: work.width, height: below },
    { x: work.x, y: work.y, width: work.width, height: above },
  ];
  const room = strips.filter((s) => s.width >= min.width && s.height >= min.height).sort((a, b) => b.width * b.height - a.width * a.height)[0];
  if (!room) return null;
  const size = fitted(room, want);
  // Next to the main window's edge, at the strip's start along it.
  const x = room.x === work.x && room.width < work.width ? room.x + room.width - size.width : room.x;
  const y = room.y === work.y && room.height < work.height ? room.y + room.height - size.height : room.y;
  return { x: Math.round(x), y: Math.round(y), ...size };
}
