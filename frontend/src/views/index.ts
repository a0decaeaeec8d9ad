// Every view of the application; each registers itself with the activity bar and the palette.
import './terminals';
import './files';
import './sessions';
import './git';
import './remote';
import './tools';
import './dashboard';
import './settings';
import './mcp';
