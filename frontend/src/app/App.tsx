// The application's frame: title bar, activity bar, the chosen area's side panel and main area,
// status bar, and the layers over them (palette, dialogs, messages).
import { t } from '../i18n';
import { DialogHost } from '../kit/DialogHost';
import { Toasts } from '../kit/Toasts';
import { ActivityBar } from './ActivityBar';
import { Palette } from './Palette';
import { activeView, views, visited } from './registry';
import { StatusBar } from './StatusBar';
import { TitleBar } from './TitleBar';

export function App() {
  const active = activeView.value;
  const shown = views.value.filter((v) => visited.value.has(v.id));
  const current = views.value.find((v) => v.id === active);
  return (
    <div class="app">
      <TitleBar />
      <div class="body">
        <ActivityBar />
        {current?.side && (
          <aside class="side" aria-label={t(current.title)}>
            <current.side />
          </aside>
        )}
        <main class="main">
          {shown.map((v) => (
            <section key={v.id} class="view" data-view={v.id} hidden={v.id !== active} aria-label={t(v.title)}>
              <v.main />
            </section>
          ))}
        </main>
      </div>
      <StatusBar />
      <Palette />
      <DialogHost />
      <Toasts />
    </div>
  );
}
