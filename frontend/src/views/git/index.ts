// The git area: its view, its palette actions, and a refresh whenever the window regains focus.
import './git.css';

import { activeView, registerActions, registerView, showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { writeMessage } from './ai-commit';
import { GitMain, showTab } from './GitMain';
import { discardSelected, GitSide, stageSelected, unstageSelected } from './GitSide';
import { moveSelection, path, refresh, select, tab } from './store';
import { workspace } from '../../app/workspace';
import { openPush } from './sync';

const reload = () => {
  void refresh().catch(report);
  showTab(tab.value);
};

registerView({ id: 'git', title: 'view.git', icon: '⎇', order: 30, side: GitSide, main: GitMain, onShow: reload });
registerActions(
  { id: 'git.stageSelected', title: 'git.actionStage', keys: 's', run: stageSelected },
  { id: 'git.unstageSelected', title: 'git.actionUnstage', keys: 'u', run: unstageSelected },
  { id: 'git.discardSelected', title: 'git.actionDiscard', keys: 'd', run: discardSelected },
  { id: 'git.nextFile', title: 'git.actionNext', keys: 'j', run: () => moveSelection(1) },
  { id: 'git.previousFile', title: 'git.actionPrevious', keys: 'k', run: () => moveSelection(-1) },
  { id: 'git.push', title: 'git.actionPush', run: () => (showView('git'), openPush()) },
  { id: 'git.aiWrite', title: 'git.actionAiWrite', run: () => (showView('git'), void writeMessage(path())) },
  { id: 'git.history', title: 'git.actionHistory', run: () => (showView('git'), showTab('history')) },
);

// Another workspace is another machine's git: show its status at once.
let shownWorkspace = workspace.value;
workspace.subscribe((id) => {
  if (id === shownWorkspace) return;
  shownWorkspace = id;
  select(null);
  if (activeView.value === 'git') reload();
});

window.addEventListener('focus', () => {
  if (activeView.value === 'git') reload();
});
