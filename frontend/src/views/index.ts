// Every view of the application; each registers itself with the activity bar and the palette.
import './terminals';
import './files';
import './tasks';
import './sessions';
import './chat';
import './agents';
import './git';
import './remote';
import './tools';
import './dashboard';
import './quota';
import './settings';
import './proxies';
import './mcp';
import './sync';
import './notifications';
import './phone';
