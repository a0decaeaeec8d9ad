// The chat area: Claude Code chats run headless by the core.
import { registerView } from '../../app/registry';
import { ChatMain, ChatSide } from './ChatView';
import { wirePhoneBridge } from './phone-bridge';

registerView({ id: 'chat', title: 'view.chat', icon: '✎', order: 12, side: ChatSide, main: ChatMain });
wirePhoneBridge();
