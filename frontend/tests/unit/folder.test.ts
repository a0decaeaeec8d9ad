// Folders as people type them: the home references every folder field understands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { expandFolder } from '../../src/kit/folder';

test('a leading home reference names the home folder; anything else stays as typed', () => {
  const home = '/home/ana';
  const cases: [string, string][] = [
    ['~', '/home/ana'],
    ['~/proj', '/home/ana/proj'],
    ['  ~/proj  ', '/home/ana/proj'],
    ['$HOME', '/home/ana'],
    ['$HOME/a b/c', '/home/ana/a b/c'],
    ['${HOME}/proj', '/home/ana/proj'],
    ['/srv/proj', '/srv/proj'],
    ['~bob/proj', '~bob/proj'], // another user's home is not guessed
    ['$HOMEWORK', '$HOMEWORK'],
    ['proj/~', 'proj/~'],
    ['', ''],
  ];
  for (const [typed, folder] of cases) assert.equal(expandFolder(typed, home), folder, typed);
  assert.equal(expandFolder('~/proj', '/home/ana/'), '/home/ana/proj', 'a home with a trailing slash');
  assert.equal(expandFolder('~/proj', null), '~/proj', 'before the home folder is known');
});
