// Settings → Desktop pet: the pet shown or not, its packs (import, export, delete, wear), its main
// options and its memories.
import { useEffect, useState } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { CheckField, FieldRow, SelectField, TextField } from '../../kit/fields';
import { ACCESSORIES, dayOf, intimacyLevel, pomodorosToday, SLOTS } from './behaviour';
import type { LoadedPetPack, PetConfig } from './model';
import { pictureFor } from './model';
import {
  addMemory,
  clearMemories,
  config,
  deleteMemory,
  deletePack,
  exportPack,
  importPack,
  loadPet,
  memories,
  packs,
  pinMemory,
  saveConfig,
  wearPack,
} from './store';

function Packs() {
  const worn = config.value?.activePackId;
  const add = async () => {
    const path = await prompt(t('pet.import'), t('pet.importPath'));
    if (!path) return;
    const pack = await importPack(path.trim());
    toast(t('pet.imported', { name: pack.manifest.name }));
  };
  const save = async (pack: LoadedPetPack) => {
    const path = await prompt(t('pet.export'), t('pet.exportPath'), `${pack.manifest.name}.aipet`);
    if (path) await exportPack(pack.manifest.id, path.trim());
  };
  const remove = async (pack: LoadedPetPack) => {
    if (await confirm(t('pet.deleteQuestion', { name: pack.manifest.name }), undefined, { danger: true, okLabel: t('common.delete') })) await deletePack(pack.manifest.id);
  };
  return (
    <section>
      <h3>{t('pet.packs')}</h3>
      <div class="dialog-actions">
        <button class="primary" onClick={() => add().catch(report)}>
          {t('pet.import')}
        </button>
      </div>
      {packs.value.length === 0 && <p class="state empty">{t('pet.noPacks')}</p>}
      <ul class="pet-packs" aria-label={t('pet.packs')}>
        {packs.value.map((pack) => {
          const picture = pictureFor(pack, 'idle');
          const name = pack.manifest.name;
          return (
            <li key={pack.manifest.id} aria-label={name} class={worn === pack.manifest.id ? 'active' : ''}>
              <span class="pet-thumb">{picture.kind !== 'none' && <img src={picture.url} alt="" />}</span>
              <span class="pet-pack-name">
                <strong>{name}</strong>
                <small>{[pack.manifest.kind, pack.manifest.author, pack.manifest.version].filter(Boolean).join(' · ')}</small>
              </span>
              <button aria-pressed={worn === pack.manifest.id} aria-label={t('pet.wear', { name })} onClick={() => wearPack(pack.manifest.id).catch(report)}>
                {worn === pack.manifest.id ? t('pet.worn') : t('pet.wearShort')}
              </button>
              <button aria-label={t('pet.exportOne', { name })} onClick={() => save(pack).catch(report)}>
                {t('pet.export')}
              </button>
              <button class="danger" aria-label={t('pet.deleteOne', { name })} onClick={() => remove(pack).catch(report)}>
                {t('common.delete')}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// Each option is saved as it changes; a refusal is shown.
const set = (patch: Partial<PetConfig>) => saveConfig(patch).catch(report);

function NumberField(p: { label: string; value: number; onSave: (v: number) => void }) {
  const [text, setText] = useState(String(p.value));
  useEffect(() => setText(String(p.value)), [p.value]);
  const bad = text.trim() === '' || !Number.isFinite(Number(text));
  return (
    <TextField
      label={p.label}
      value={text}
      error={bad ? t('pet.notANumber') : null}
      onInput={setText}
      onEnter={() => !bad && p.onSave(Number(text))}
    />
  );
}

type KeysOf<T> = { [K in keyof PetConfig]: PetConfig[K] extends T ? K : never }[keyof PetConfig];
// A member's own field, labelled by its text key "pet.<member>".
function Check(p: { c: PetConfig; k: KeysOf<boolean> }) {
  return <CheckField label={t(`pet.${p.k}` as MessageKey)} checked={p.c[p.k]} onChange={(v) => set({ [p.k]: v })} />;
}
function Num(p: { c: PetConfig; k: KeysOf<number> }) {
  return <NumberField label={t(`pet.${p.k}` as MessageKey)} value={p.c[p.k]} onSave={(v) => set({ [p.k]: v })} />;
}

function Options(props: { c: PetConfig }) {
  const c = props.c;
  return (
    <section>
      <h3>{t('pet.options')}</h3>
      <FieldRow>
        <Check c={c} k="enabled" />
        <Check c={c} k="clickThrough" />
        <Check c={c} k="autoGreet" />
        <Check c={c} k="errorAlert" />
        <Check c={c} k="longTaskAlert" />
      </FieldRow>
      <FieldRow>
        <Num c={c} k="scale" />
        <Num c={c} k="opacity" />
        <Num c={c} k="longTaskMinutes" />
        <SelectField
          label={t('pet.suggestionTarget')}
          value={c.suggestionTarget}
          options={[
            { value: 'terminal', label: t('pet.target.terminal') },
            { value: 'chat', label: t('pet.target.chat') },
          ]}
          onChange={(v) => set({ suggestionTarget: v })}
        />
      </FieldRow>
      <SavedText label={t('pet.persona')} saveLabel={t('pet.savePersona')} value={c.persona} onSave={(persona) => set({ persona })} />
    </section>
  );
}

// A text kept only when the user saves it, not on every key.
function SavedText(p: { label: string; saveLabel: string; value: string; onSave: (v: string) => void }) {
  const [text, setText] = useState(p.value);
  useEffect(() => setText(p.value), [p.value]);
  return (
    <>
      <TextField label={p.label} value={text} multiline rows={3} onInput={setText} />
      <div class="dialog-actions">
        <button disabled={text === p.value} onClick={() => p.onSave(text)}>
          {p.saveLabel}
        </button>
      </div>
    </>
  );
}

function Behaviour(props: { c: PetConfig }) {
  const c = props.c;
  const level = intimacyLevel(c.intimacy);
  return (
    <section>
      <h3>{t('pet.behaviour')}</h3>
      <p class="pet-closeness">{t('pet.closeness', { n: Math.round(c.intimacy), level: t(`pet.level.${level}` as MessageKey) })}</p>
      <FieldRow>
        <Check c={c} k="sitReminder" />
        <Check c={c} k="idleTalk" />
        <Check c={c} k="wander" />
        <Check c={c} k="edgeSnap" />
        <Check c={c} k="edgeHide" />
      </FieldRow>
      <FieldRow>
        <Check c={c} k="autoSwitchPack" />
        <Num c={c} k="autoSwitchMin" />
        <SelectField
          label={t('pet.instanceBadge')}
          value={c.instanceBadge}
          options={(['auto', 'on', 'off'] as const).map((v) => ({ value: v, label: t(`pet.badge.${v}`) }))}
          onChange={(v) => set({ instanceBadge: v })}
        />
      </FieldRow>
      <h4>{t('pet.accessories')}</h4>
      <FieldRow>
        {SLOTS.map((slot) => (
          <SelectField
            key={slot}
            label={t(`pet.slot.${slot}`)}
            value={c.equipped[slot] ?? ''}
            options={[
              { value: '', label: t('pet.slotNone') },
              ...ACCESSORIES.filter((a) => a.slot === slot).map((a) => {
                const name = `${a.glyph} ${t(`pet.item.${a.id}` as MessageKey)}`;
                const locked = c.intimacy < a.unlock;
                return { value: a.id, label: locked ? t('pet.locked', { name, n: a.unlock }) : name, disabled: locked };
              }),
            ]}
            onChange={(v) => {
              const equipped = { ...c.equipped };
              if (v) equipped[slot] = v;
              else delete equipped[slot];
              void set({ equipped });
            }}
          />
        ))}
      </FieldRow>
    </section>
  );
}

function PomodoroOptions(props: { c: PetConfig }) {
  const c = props.c;
  return (
    <section>
      <h3>{t('pet.pomodoroSection')}</h3>
      <p>{t('pet.pomodoro.today', { n: pomodorosToday(c, dayOf(new Date())) })}</p>
      <FieldRow>
        <Num c={c} k="pomodoroWorkMin" />
        <Num c={c} k="pomodoroBreakMin" />
        <Check c={c} k="pomodoroAutoLoop" />
      </FieldRow>
    </section>
  );
}

function ChatOptions(props: { c: PetConfig }) {
  const c = props.c;
  return (
    <section>
      <h3>{t('pet.chatSection')}</h3>
      <FieldRow>
        <Check c={c} k="chatAgent" />
        <Check c={c} k="chatUseContext" />
        <Check c={c} k="chatAutoMemory" />
      </FieldRow>
      <FieldRow>
        <Num c={c} k="chatHistoryTurns" />
        <Num c={c} k="chatContextChars" />
      </FieldRow>
      <SavedText label={t('pet.chatMemory')} saveLabel={t('pet.saveChatMemory')} value={c.chatMemory} onSave={(v) => set({ chatMemory: v })} />
    </section>
  );
}

function Memories() {
  const add = async () => {
    const text = await prompt(t('pet.addMemory'), t('pet.memoryText'), '', { required: true });
    if (text) await addMemory(text);
  };
  const clear = async () => {
    if (await confirm(t('pet.clearMemoriesQuestion'), undefined, { danger: true })) await clearMemories();
  };
  return (
    <section>
      <h3>{t('pet.memories', { n: memories.value.length })}</h3>
      <div class="dialog-actions">
        <button onClick={() => add().catch(report)}>{t('pet.addMemory')}</button>
        <button class="danger" disabled={memories.value.length === 0} onClick={() => clear().catch(report)}>
          {t('pet.clearMemories')}
        </button>
      </div>
      <ul class="pet-memories" aria-label={t('pet.memoryList')}>
        {memories.value.map((m) => (
          <li key={m.id} aria-label={m.content} class={m.pinned ? 'pinned' : ''}>
            <span class="pet-memory-text">{m.content}</span>
            <small>
              {m.source} · {m.createdAt}
            </small>
            <button aria-pressed={m.pinned} aria-label={t(m.pinned ? 'pet.unpin' : 'pet.pin', { text: m.content })} onClick={() => pinMemory(m.id, !m.pinned).catch(report)}>
              {m.pinned ? t('pet.pinned') : t('pet.pinShort')}
            </button>
            <button aria-label={t('pet.deleteMemory', { text: m.content })} onClick={() => deleteMemory(m.id).catch(report)}>
              {t('common.delete')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function PetSettings() {
  useEffect(() => {
    loadPet().catch(report);
  }, []);
  const c = config.value;
  return (
    <>
      {c && <Options c={c} />}
      {c && <Behaviour c={c} />}
      {c && <PomodoroOptions c={c} />}
      {c && <ChatOptions c={c} />}
      <Packs />
      <Memories />
    </>
  );
}
