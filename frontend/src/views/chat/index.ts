// The chat area: Claude Code chats run headless by the core.
import { registerView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';
import { wirePhoneBridge } from './phone-bridge';

registerView({ id: 'chat', title: 'view.chat', icon: '✎', order: 12, side: lazyComponent(() => import('./ChatView').then((m) => m.ChatSide)), main: lazyComponent(() => import('./ChatView').then((m) => m.ChatMain)) });
wirePhoneBridge();
