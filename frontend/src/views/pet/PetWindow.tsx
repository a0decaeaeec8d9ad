// The pet's own window: transparent, above the others, drawn from the worn pack (or a figure of
// its own when none is installed), with its accessories and the instance badge. It moves when
// dragged (snapping to an edge and tucking itself behind it when asked), walks along the bottom
// of the screen, keeps a pomodoro timer, reminds and talks unasked, grows closer when stroked,
// changes characters on a timer, and chats: its own commands here, questions through the main
// window, which answers with "pet:reply".
import { useEffect, useRef, useState } from 'preact/hooks';

import { applyStoredLanguage, t, type MessageKey } from '../../i18n';
import { invoke, invokeWindow, listen, type WindowCommand } from '../../ipc/invoke';
import {
  badgeText,
  chatIntent,
  countPomodoro,
  dailyBonus,
  dayOf,
  dueTalk,
  edgePlace,
  idleLineKey,
  nextPack,
  pomodoroLeft,
  pomodorosToday,
  pomodoroTick,
  positiveOr,
  snapToEdge,
  startPomodoro,
  stroke,
  wanderStep,
  wornAccessories,
  type ChatTurn,
  type Pomodoro,
  type Side,
  type TalkClock,
} from './behaviour';
import { figureMoves, FLOAT_RATE, floatLift, PET_WINDOW, pictureFor, spriteFrame, windowSize, wornPack, type Area, type LoadedPetPack, type PetConfig } from './model';

const BUBBLE_MS = 6000;
const HIDE_AFTER_MS = 2500;
const WANDER_MS = 120;
// Steps between two readings of the work area while walking (about six seconds).
const WANDER_AREA_STEPS = 50;
const TALK_CHECK_MS = 30_000;
const CHAT_PANEL = { width: 300, height: 240 };

// A line from the main window comes as its text; the pet's own lines as a function, so that a
// bubble on screen when the language changes is said again in the new one.
interface Say {
  text: string | (() => string);
  state?: string;
}
interface Reply {
  text: string;
  commands: string[];
  state: string;
  error?: boolean;
}
interface Monitor {
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
  scaleFactor: number;
}
type Line = ChatTurn & { commands?: string[]; error?: boolean };

const win = (op: string, args: Record<string, unknown> = {}) => invokeWindow(`plugin:window|${op}` as WindowCommand, { label: PET_WINDOW, ...args });
const moveTo = (x: number, y: number) => win('set_position', { value: { Logical: { x: Math.round(x), y: Math.round(y) } } });

async function workArea(): Promise<Area | null> {
  // Without the work area the pet neither hides at an edge nor wanders: it stays where it is.
  const m = await invokeWindow<Monitor | null>('plugin:window|current_monitor', { label: PET_WINDOW }).catch(() => null);
  if (!m) return null;
  const f = m.scaleFactor || 1;
  return { x: m.workArea.position.x / f, y: m.workArea.position.y / f, width: m.workArea.size.width / f, height: m.workArea.size.height / f };
}
async function place(): Promise<{ x: number; y: number }> {
  const [pos, scale] = await Promise.all([win('outer_position') as Promise<{ x: number; y: number }>, win('scale_factor') as Promise<number>]);
  return { x: pos.x / (scale || 1), y: pos.y / (scale || 1) };
}

// Members the window changes itself: read fresh, patched, and the main window told.
async function patchConfig(patch: Partial<PetConfig>): Promise<PetConfig> {
  const next = { ...(await invoke('pet_get_config')), ...patch };
  await invoke('pet_set_config', { config: next });
  // The setting is saved in the core; the word only refreshes the main window's copy of it.
  void invokeWindow('plugin:event|emit', { event: 'pet:saved', payload: null }).catch(() => undefined);
  return next;
}

// A still figure shows its state's first frame and keeps no timer; a moving sprite advances at
// the pack's rate, and the page's own figure floats in steps of its own rate (a CSS animation
// would draw the see-through window with its blurred shadow at the screen's rate).
function Figure(props: { pack: LoadedPetPack | null; state: string; moving: boolean; size: { width: number; height: number } }) {
  const picture = pictureFor(props.pack, props.state);
  const [now, setNow] = useState(0);
  const rate = picture.kind === 'sprite' ? (picture.frames < 2 ? 0 : picture.fps) : picture.kind === 'none' ? FLOAT_RATE : 0;
  useEffect(() => {
    setNow(0);
    if (!props.moving || rate === 0) return;
    const started = performance.now();
    const id = setInterval(() => setNow(performance.now() - started), 1000 / rate);
    return () => clearInterval(id);
  }, [props.moving, rate, picture.kind === 'sprite' ? `${picture.url.length}:${picture.row}:${picture.frames}` : picture.kind]);
  if (picture.kind === 'image') return <img class="pet-figure" src={picture.url} alt={props.pack?.manifest.name ?? ''} draggable={false} />;
  if (picture.kind === 'sprite') {
    const frame = picture.col + spriteFrame(picture.frames, picture.fps, now);
    const sx = props.size.width / picture.frameW;
    const sy = props.size.height / picture.frameH;
    return (
      <div
        class="pet-figure sprite"
        role="img"
        aria-label={props.pack?.manifest.name ?? ''}
        style={{
          backgroundImage: `url("${picture.url}")`,
          backgroundPosition: `${-frame * picture.frameW * sx}px ${-picture.row * picture.frameH * sy}px`,
          backgroundSize: `auto ${100 * sy}%`,
          width: `${picture.frameW * sx}px`,
          height: `${picture.frameH * sy}px`,
        }}
      />
    );
  }
  return (
    <div class="pet-figure spirit" role="img" aria-label={t('pet.spirit')} style={{ transform: `translateY(${-100 * floatLift(now)}%)` }}>
      <span class="eye" />
      <span class="eye" />
    </div>
  );
}

function ChatPanel(props: { lines: Line[]; thinking: boolean; onSend: (text: string) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const log = useRef<HTMLOListElement>(null);
  useEffect(() => log.current?.scrollTo(0, log.current.scrollHeight), [props.lines.length, props.thinking]);
  // A suggestion the main window cannot take is only lost with the click.
  const suggest = (command: string) => void invokeWindow('plugin:event|emit', { event: 'pet:suggest', payload: { text: command } }).catch(() => undefined);
  return (
    <section class="pet-chat" aria-label={t('pet.chat.title')} onPointerDown={(e) => e.stopPropagation()}>
      <ol ref={log} class="pet-chat-log" aria-label={t('pet.chat.log')}>
        {props.lines.map((l, i) => (
          <li key={i} class={`${l.role}${l.error ? ' error' : ''}`}>
            <span>{l.text}</span>
            {l.commands?.map((c) => (
              <button key={c} class="pet-suggestion" aria-label={t('pet.chat.use', { command: c })} onClick={() => suggest(c)}>
                <code>{c}</code>
              </button>
            ))}
          </li>
        ))}
        {props.thinking && <li class="pet thinking">{t('pet.chat.thinking')}</li>}
      </ol>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!text.trim()) return;
          props.onSend(text);
          setText('');
        }}
      >
        <input aria-label={t('pet.chat.input')} placeholder={t('pet.chat.placeholder')} value={text} onInput={(e) => setText(e.currentTarget.value)} autoFocus />
        <button type="button" aria-label={t('pet.chat.close')} onClick={props.onClose}>
          ×
        </button>
      </form>
    </section>
  );
}

export function PetWindow() {
  const [config, setConfig] = useState<PetConfig | null>(null);
  const [packs, setPacks] = useState<LoadedPetPack[]>([]);
  const [say, setSay] = useState<Say | null>(null);
  const [instance, setInstance] = useState<number | null>(null);
  const [pomodoro, setPomodoro] = useState<Pomodoro | null>(null);
  const [now, setNow] = useState(Date.now());
  const [walking, setWalking] = useState(false);
  const [hidden, setHidden] = useState<Side | null>(null);
  const [chatOpen, setChatOpen] = useState(false);
  const [lines, setLines] = useState<Line[]>([]);
  const [thinking, setThinking] = useState(false);
  const [pointed, setPointed] = useState(false);
  const [visible, setVisible] = useState(document.visibilityState === 'visible');
  const pressed = useRef<{ x: number; y: number } | null>(null);
  const dragging = useRef(false);
  const greeted = useRef(false);
  const talk = useRef<TalkClock>({ sitSince: Date.now(), quietSince: Date.now() });
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cfg = useRef<PetConfig | null>(null);
  cfg.current = config;

  const pack = config ? wornPack(packs, config.activePackId) : null;
  const size = windowSize(pack, config?.scale ?? 1);
  // Tucked at the screen's edge, the pet comes out before it speaks: its bubble is drawn whole.
  const comeOut = useRef<() => Promise<void>>(async () => undefined);
  const speak = (s: Say) => {
    talk.current = { ...talk.current, quietSince: Date.now() };
    void comeOut.current().catch((e) => console.error(e));
    setSay(s);
  };
  const apply = async (patch: Partial<PetConfig>) => setConfig(await patchConfig(patch));

  const load = async () => {
    // The instance number only marks a numbered instance's pet; without it none is shown.
    const [c, list, inst, all] = await Promise.all([
      invoke('pet_get_config'),
      invoke('pet_pack_list'),
      invoke('get_instance_id').catch(() => null),
      invoke('get_all_settings'),
    ]);
    // The person's language choice of the workbench, which this page does not load otherwise.
    applyStoredLanguage(all);
    const worn = wornPack(list, c.activePackId);
    setConfig(c);
    setPacks(list);
    setInstance(inst);
    await win('set_size', { value: { Logical: windowSize(worn, c.scale) } });
    await win('set_ignore_cursor_events', { value: c.clickThrough });
    document.body.dataset.pack = worn?.manifest.id ?? '';
    if (greeted.current) return;
    greeted.current = true;
    const bonus = dailyBonus(c, dayOf(new Date()));
    if (bonus) setConfig(await patchConfig(bonus));
    if (c.hidden) {
      const work = await workArea();
      const side: Side = c.hiddenSide === 'left' ? 'left' : 'right';
      if (work) await moveTo(...xy(edgePlace(side, c.posY, windowSize(worn, c.scale), work, true)));
      setHidden(side);
    } else if (c.autoGreet) speak({ text: () => t(bonus ? 'pet.dailyBonus' : 'pet.greeting'), state: 'happy' });
  };

  useEffect(() => {
    void load().finally(() => (document.body.dataset.ready = 'true'));
    const offChanged = listen('pet:changed', () => void load());
    const offSay = listen<Say>('pet:say', (s) => s && typeof s.text === 'string' && speak(s));
    const offReply = listen<Reply>('pet:reply', (r) => {
      if (!r || typeof r.text !== 'string') return;
      setThinking(false);
      setLines((l) => [...l, { role: 'pet', text: r.text, commands: r.commands, error: r.error }]);
      speak({ text: r.text, state: r.state });
    });
    return () => {
      offChanged();
      offSay();
      offReply();
    };
  }, []);

  useEffect(() => {
    const seen = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', seen);
    return () => document.removeEventListener('visibilitychange', seen);
  }, []);

  // Orders from the main window's palette.
  const orders = useRef({ chat: () => {}, pomodoro: () => {} });
  orders.current = { chat: () => void openChat(true), pomodoro: () => togglePomodoro(!pomodoro) };
  useEffect(() => {
    const offChat = listen('pet:open-chat', () => orders.current.chat());
    const offPomodoro = listen('pet:pomodoro', () => orders.current.pomodoro());
    return () => {
      offChat();
      offPomodoro();
    };
  }, []);

  useEffect(() => {
    if (!say) return;
    const id = setTimeout(() => setSay(null), BUBBLE_MS);
    return () => clearTimeout(id);
  }, [say]);

  // The pomodoro: a tick a second while it runs.
  useEffect(() => {
    if (!pomodoro) return;
    const id = setInterval(() => {
      const c = cfg.current;
      if (!c) return;
      const at = Date.now();
      setNow(at);
      const { next, finished } = pomodoroTick(pomodoro, at, c);
      if (!finished) return;
      setPomodoro(next);
      if (finished === 'work') {
        void apply(countPomodoro(c, dayOf(new Date(at))));
        speak({ text: () => t('pet.pomodoro.workDone', { minutes: positiveOr(c.pomodoroBreakMin, 5) }), state: 'happy' });
      } else speak({ text: () => t(next ? 'pet.pomodoro.breakDone' : 'pet.pomodoro.over'), state: 'idle' });
    }, 1000);
    return () => clearInterval(id);
  }, [pomodoro]);

  // Reminders and idle talk.
  useEffect(() => {
    const id = setInterval(() => {
      const c = cfg.current;
      if (!c || pomodoro?.phase === 'work') return;
      const { talk: due, clock } = dueTalk(talk.current, Date.now(), c);
      talk.current = clock;
      if (due === 'sit') setSay({ text: t('pet.sit'), state: 'idle' });
      if (due === 'idle') setSay({ text: t(idleLineKey(new Date().getHours(), c.intimacy, Math.random()) as MessageKey), state: 'idle' });
    }, TALK_CHECK_MS);
    return () => clearInterval(id);
  }, [pomodoro]);

  // A new character every few minutes when asked.
  useEffect(() => {
    if (!config?.autoSwitchPack || packs.length < 2) return;
    const id = setInterval(
      () => {
        const c = cfg.current;
        const next = c && nextPack(packs, c.activePackId);
        if (next) void apply({ activePackId: next }).then(load);
      },
      positiveOr(config.autoSwitchMin, 30) * 60_000,
    );
    return () => clearInterval(id);
  }, [config?.autoSwitchPack, config?.autoSwitchMin, packs]);

  // Wandering along the bottom of the screen, except while dragged, hidden or chatting.
  useEffect(() => {
    if (!config?.wander || hidden || chatOpen) return;
    let dir: 1 | -1 = Math.random() < 0.5 ? 1 : -1;
    let x: number | null = null;
    let busy = false;
    // The work area is asked again now and then, not at every step: each is a call to the core.
    let work: Area | null = null;
    let steps = 0;
    setWalking(true);
    const id = setInterval(() => {
      if (busy || dragging.current) return;
      busy = true;
      void (async () => {
        if (!work || steps++ % WANDER_AREA_STEPS === 0) work = await workArea();
        if (!work) return;
        if (x === null) x = (await place()).x;
        const step = wanderStep(x, dir, size, work);
        [x, dir] = [step.x, step.dir];
        await moveTo(step.x, step.y);
      })().finally(() => (busy = false));
    }, WANDER_MS);
    return () => {
      clearInterval(id);
      setWalking(false);
    };
  }, [config?.wander, hidden, chatOpen, size.width, size.height]);

  const hideLater = (side: Side) => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => void tuck(side), HIDE_AFTER_MS);
  };
  const tuck = async (side: Side) => {
    const work = await workArea();
    if (!work || chatOpen) return;
    const at = await place();
    await moveTo(...xy(edgePlace(side, at.y, size, work, true)));
    setHidden(side);
    setConfig(await patchConfig({ hidden: true, hiddenSide: side, posY: Math.round(at.y) }));
  };
  const unhide = async () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    if (!hidden) return;
    const work = await workArea();
    if (work) await moveTo(...xy(edgePlace(hidden, (await place()).y, size, work, false)));
    setHidden(null);
    setConfig(await patchConfig({ hidden: false }));
  };
  comeOut.current = unhide;

  // A drag is the window manager's until the button is released; the next pointer move tells
  // the place it ended at: snapped to a near edge when asked, and kept in the settings.
  const dropped = async () => {
    const c = cfg.current;
    const at = await place();
    const work = await workArea();
    const settled = work && c ? snapToEdge(at, size, work, c.edgeSnap) : { ...at, side: null };
    if (settled.x !== at.x || settled.y !== at.y) await moveTo(settled.x, settled.y);
    const next = { posX: Math.round(settled.x), posY: Math.round(settled.y) };
    if (c && (next.posX !== c.posX || next.posY !== c.posY)) setConfig(await patchConfig(next));
    if (settled.side && c?.edgeHide) hideLater(settled.side);
  };
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    pressed.current = { x: e.screenX, y: e.screenY };
  };
  const onPointerMove = (e: PointerEvent) => {
    if (dragging.current) {
      dragging.current = false;
      void dropped();
      return;
    }
    const p = pressed.current;
    if (p && (e.buttons & 1) !== 0 && Math.hypot(e.screenX - p.x, e.screenY - p.y) > 3) {
      pressed.current = null;
      dragging.current = true;
      void win('start_dragging');
    }
  };
  const onPointerUp = () => {
    if (!pressed.current || !config) return;
    pressed.current = null;
    void apply(stroke(config, new Date()));
    speak({ text: () => t('pet.stroked'), state: 'happy' });
  };

  const openChat = async (open: boolean) => {
    if (open === chatOpen) return;
    const at = await place();
    const grow = open ? 1 : -1;
    const big = { width: Math.max(size.width, CHAT_PANEL.width), height: size.height + CHAT_PANEL.height };
    await win('set_size', { value: { Logical: open ? big : size } });
    await moveTo(at.x, at.y - grow * CHAT_PANEL.height);
    setChatOpen(open);
  };
  const togglePomodoro = (start: boolean) => {
    const c = cfg.current;
    if (!c) return;
    if (start) {
      const p = startPomodoro(Date.now(), c);
      setNow(Date.now());
      setPomodoro(p);
      speak({ text: () => t('pet.pomodoro.started', { minutes: positiveOr(c.pomodoroWorkMin, 25) }), state: 'working' });
    } else {
      setPomodoro(null);
      speak({ text: () => t('pet.pomodoro.stopped'), state: 'idle' });
    }
  };
  const sendChat = async (text: string) => {
    const intent = chatIntent(text);
    setLines((l) => [...l, { role: 'user', text: text.trim() }]);
    const answer = (s: string, error = false) => setLines((l) => [...l, { role: 'pet', text: s, error }]);
    if (intent.kind === 'remember') {
      try {
        await invoke('pet_memory_create', { input: { content: intent.content, source: 'chat' } });
        answer(t('pet.chat.remembered', { text: intent.content }));
        // The memory is saved in the core; the word only refreshes the main window's copy of the settings.
        void invokeWindow('plugin:event|emit', { event: 'pet:saved', payload: null }).catch(() => undefined);
      } catch (e) {
        answer(String(e instanceof Error ? e.message : e), true);
      }
    } else if (intent.kind === 'pomodoro') {
      togglePomodoro(intent.start);
      answer(t(intent.start ? 'pet.chat.pomodoroOn' : 'pet.chat.pomodoroOff'));
    } else {
      setThinking(true);
      await invokeWindow('plugin:event|emit', { event: 'pet:chat', payload: { text: intent.text } });
    }
  };

  const accessories = config ? wornAccessories(config.equipped, config.intimacy) : [];
  const badge = config ? badgeText(config.instanceBadge, instance) : null;
  const today = config ? pomodorosToday(config, dayOf(new Date(now))) : 0;
  const state = say?.state ?? (walking ? 'walk' : pomodoro?.phase === 'work' ? 'working' : 'idle');
  const moving = figureMoves({ visible, tucked: hidden !== null, speaking: say !== null && !chatOpen, walking, thinking, pointed });
  return (
    <main
      class={`pet-stage${hidden ? ` hidden-${hidden}` : ''}`}
      style={{ opacity: config ? Math.min(1, Math.max(0.1, config.opacity)) : 1 }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerEnter={() => {
        setPointed(true);
        void unhide();
      }}
      onPointerLeave={() => {
        setPointed(false);
        const c = cfg.current;
        if (c?.edgeHide && c.edgeSnap && !hidden && !chatOpen) {
          void (async () => {
            const work = await workArea();
            const at = await place();
            const side = work ? snapToEdge(at, size, work, true).side : null;
            if (side && work && (at.x <= work.x || at.x >= work.x + work.width - size.width)) hideLater(side);
          })();
        }
      }}
      onDblClick={() => void invokeWindow('plugin:window|set_focus', { label: 'main' })}
    >
      {chatOpen && <ChatPanel lines={lines} thinking={thinking} onSend={(s) => void sendChat(s)} onClose={() => void openChat(false)} />}
      {say && !chatOpen && (
        <p class="pet-bubble" role="status">
          {typeof say.text === 'function' ? say.text() : say.text}
        </p>
      )}
      <div class="pet-body" style={{ width: `${size.width}px`, height: `${size.height}px` }}>
        <Figure pack={pack} state={state} moving={moving} size={size} />
        {accessories.map((a) => (
          <span key={a.id} class={`pet-accessory ${a.slot}`} aria-label={t(`pet.item.${a.id}` as MessageKey)} role="img">
            {a.glyph}
          </span>
        ))}
        {badge && <span class="pet-badge">{badge}</span>}
        {pomodoro && (
          <span class={`pet-pomodoro ${pomodoro.phase}`} role="timer" aria-label={t(`pet.pomodoro.${pomodoro.phase}`)}>
            {pomodoroLeft(pomodoro, now)}
          </span>
        )}
        <div class="pet-tools" role="toolbar" aria-label={t('pet.actions')} onPointerDown={(e) => e.stopPropagation()} onPointerUp={(e) => e.stopPropagation()}>
          <button aria-label={t('pet.chat.open')} aria-pressed={chatOpen} onClick={() => void openChat(!chatOpen)}>
            💬
          </button>
          <button aria-label={t(pomodoro ? 'pet.pomodoro.stop' : 'pet.pomodoro.start')} onClick={() => togglePomodoro(!pomodoro)}>
            🍅
          </button>
          <span class="pet-today" title={t('pet.pomodoro.today', { n: today })}>
            {today}
          </span>
        </div>
      </div>
    </main>
  );
}

const xy = (p: { x: number; y: number }): [number, number] => [p.x, p.y];
