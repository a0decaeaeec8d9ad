// Notification channels as the settings page shows them. Secrets come from the core masked and
// are never held in clear here: an edit that leaves the secret box empty keeps the stored one.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../../ipc/invoke';
import type { Records } from '../../ipc/records';

export const PROVIDERS = ['dingtalk', 'wework', 'feishu', 'slack', 'generic', 'email'] as const;
export type Provider = (typeof PROVIDERS)[number];

export const EVENTS = ['answer_done', 'session_error', 'long_running', 'idle_waiting_input', 'quota_low', 'quota_recovered', 'quota_credential'] as const;

export type NotificationConfig = Records['NotificationConfig'];

export type NotificationSendResult = Reply<'NotificationSendResult'>;

// What the form edits. `secret` is only what the user typed; empty means "keep the stored one".
export type ChannelDraft = Omit<NotificationConfig, 'id' | 'provider' | 'created_at' | 'updated_at'> & { provider: Provider };

export const channels = signal<NotificationConfig[]>([]);
export const channelsLoaded = signal(false);
// The last test outcome per channel id.
export const testResults = signal<Record<number, NotificationSendResult>>({});

export function emptyDraft(): ChannelDraft {
  return { name: '', provider: 'generic', webhook_url: '', secret: '', enabled: true, events: ['answer_done', 'session_error'], long_running_threshold: 600, template: '' };
}

export function draftOf(c: NotificationConfig): ChannelDraft {
  return {
    name: c.name,
    provider: (PROVIDERS as readonly string[]).includes(c.provider) ? (c.provider as Provider) : 'generic',
    webhook_url: c.webhook_url,
    secret: '',
    enabled: c.enabled,
    events: [...c.events],
    long_running_threshold: c.long_running_threshold,
    template: c.template,
  };
}

export async function loadChannels(): Promise<void> {
  channels.value = await invoke('list_notifications');
  channelsLoaded.value = true;
}

export async function createChannel(d: ChannelDraft): Promise<void> {
  await invoke('create_notification', {
    input: {
      name: d.name,
      provider: d.provider,
      webhook_url: d.webhook_url,
      secret: d.secret,
      enabled: d.enabled,
      events: d.events,
      long_running_threshold: d.long_running_threshold,
      template: d.template,
    },
  });
  await loadChannels();
}

// The fields of an edit; the secret only when a new one was typed.
export function updateInput(d: ChannelDraft): Records['CreateNotificationInput'] {
  const input: Records['CreateNotificationInput'] = {
    name: d.name,
    provider: d.provider,
    webhook_url: d.webhook_url,
    enabled: d.enabled,
    events: d.events,
    long_running_threshold: d.long_running_threshold,
    template: d.template,
  };
  if (d.secret) input.secret = d.secret;
  return input;
}

export async function updateChannel(id: number, input: Records['CreateNotificationInput']): Promise<void> {
  await invoke('update_notification', { id, input });
  await loadChannels();
}

export async function deleteChannel(id: number): Promise<void> {
  await invoke('delete_notification', { id });
  await loadChannels();
}

// Sends the test event over the stored channel (its secret stays masked; the core fills it in).
export async function testChannel(c: NotificationConfig): Promise<NotificationSendResult> {
  const result = await invoke('test_notification', { config: c });
  testResults.value = { ...testResults.value, [c.id]: result };
  return result;
}
