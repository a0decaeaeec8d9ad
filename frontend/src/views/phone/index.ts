import { registerActions, registerView, showView } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { form, PhonePage } from './PhonePage';
import { formatBytes } from '../updater/store';
import { addresses, listenToCore, livePort, loadAll, phoneUrl, startPairing, startServer, status, type MobileAttachment } from './store';

const show = () => showView('phone');

registerView({ id: 'phone', title: 'view.phone', icon: '☏', order: 45, main: PhonePage, onShow: () => void loadAll().catch(report) });
registerActions(
  { id: 'phone.show', title: 'view.phone', run: show },
  { id: 'phone.pair', title: 'phone.pair', run: () => { show(); return startPairing(form.value.publicUrl); } },
);

listenToCore(
  (name) => toast(t('phone.paired', { name })),
  () => toast(t('phone.pairEnded')),
);
// The tray's remote-access entries.
listen('tray:start-remote', () => {
  show();
  if (!status.value.running) startServer(form.value).catch(report);
});
listen('tray:show-remote-qr', () => {
  show();
  startPairing(form.value.publicUrl).catch(report);
});
listen('tray:copy-remote-url', () => {
  const url = phoneUrl(status.value, livePort.value, form.value.publicUrl, addresses.value);
  if (!url) return toast(t(status.value.running ? 'phone.noPhoneAddress' : 'phone.notRunning'));
  navigator.clipboard.writeText(url).then(() => toast(t('phone.copied', { url })), report);
});
// Each file a phone sends lands in the data folder; the workbench says so wherever the user is.
listen<MobileAttachment>('mobile-attachment-received', (p) =>
  toast(t('phone.uploadReceived', { name: p.original, size: formatBytes(p.size), path: p.path })),
);
