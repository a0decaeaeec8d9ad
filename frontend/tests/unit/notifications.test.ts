import assert from 'node:assert/strict';
import { test } from 'node:test';

import { draftOf, updateInput, type NotificationConfig } from '../../src/views/notifications/store';

const stored: NotificationConfig = {
  id: 3,
  name: 'Team',
  provider: 'dingtalk',
  webhook_url: 'https://oapi.example/robot/send?access_token=t',
  secret: '••••••',
  enabled: true,
  events: ['answer_done'],
  long_running_threshold: 600,
  template: '',
  created_at: '2026-01-01 00:00:00',
  updated_at: '2026-01-01 00:00:00',
};

test('an edit keeps the stored secret unless a new one is typed, and never starts from the mask', () => {
  const draft = draftOf(stored);
  assert.equal(draft.secret, '', 'the form never holds the mask or a secret');
  assert.equal('secret' in updateInput(draft), false, 'no secret key: the core keeps the stored one');
  assert.equal(updateInput({ ...draft, secret: 'new-secret' }).secret, 'new-secret');
  assert.deepEqual(updateInput({ ...draft, events: ['quota_low'] }).events, ['quota_low']);
});

test('an unknown stored provider is edited as a generic webhook', () => {
  assert.equal(draftOf({ ...stored, provider: 'teams' }).provider, 'generic');
});
