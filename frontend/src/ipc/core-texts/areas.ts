// Every area's table of the core's texts. Adding an area: write core-texts/<area>.ts exporting its
// `SaidTable` (codes start with the area's name) and list it here.
import type { SaidTable } from '../core-texts';
import { accounts } from './accounts';
import { apiConfig } from './api_config';
import { background } from './background';
import { browser } from './browser';
import { core } from './core';
import { database } from './database';
import { diagnostics } from './diagnostics';
import { error } from './error';
import { files } from './files';
import { git } from './git';
import { headless } from './headless';
import { mcp } from './mcp';
import { mcpServers } from './mcp_servers';
import { notification } from './notification';
import { path } from './path';
import { petPack } from './pet_pack';
import { phone } from './phone';
import { projectTask } from './project_task';
import { providers } from './providers';
import { proxies } from './proxies';
import { quotaMonitor } from './quota_monitor';
import { quotas } from './quotas';
import { remote } from './remote';
import { sessions } from './sessions';
import { smtp } from './smtp';
import { spawn } from './spawn';
import { ssh } from './ssh';
import { sync } from './sync';
import { toolConfig } from './tool_config';
import { transcripts } from './transcripts';
import { updater } from './updater';
import { voice } from './voice';
import { workspace } from './workspace';

export const AREAS: SaidTable[] = [error, core, background, database, path, spawn, files, notification, smtp, phone, mcp, git, diagnostics, ssh, remote, providers, apiConfig, toolConfig, sync, sessions, proxies, updater, projectTask, petPack, voice, transcripts, headless, workspace, mcpServers, quotaMonitor, quotas, browser, accounts];
