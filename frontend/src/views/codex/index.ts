// The Codex area: threads on the core's one Codex app-server, with approvals and standing rules.
import { registerView } from '../../app/registry';
import { CodexMain, CodexSide } from './CodexView';

registerView({ id: 'codex', title: 'view.codex', icon: '⌘', order: 13, side: CodexSide, main: CodexMain });
