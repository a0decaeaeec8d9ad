// Every area's table of the core's texts. Adding an area: write core-texts/<area>.ts exporting its
// `SaidTable` (codes start with the area's name) and list it here.
import type { SaidTable } from '../core-texts';
import { diagnostics } from './diagnostics';
import { error } from './error';
import { files } from './files';
import { git } from './git';
import { mcp } from './mcp';
import { notification } from './notification';
import { path } from './path';
import { phone } from './phone';
import { remote } from './remote';
import { smtp } from './smtp';
import { spawn } from './spawn';
import { ssh } from './ssh';

export const AREAS: SaidTable[] = [error, path, spawn, files, notification, smtp, phone, mcp, git, diagnostics, ssh, remote];
