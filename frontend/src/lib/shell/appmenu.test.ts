import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../core/bridge';
import type { Account } from '../core/types';
import { i18n } from '../i18n/i18n.svelte';
import { compose } from '../compose/compose.svelte';
import { mail } from '../mail/mail.svelte';
import { appMenuItems, MENU_ACTIONS, type MenuState } from './appmenu';
import { menuLabels, shell } from './shell.svelte';
import { ui } from './ui.svelte';

// The browser front's application menu: the native menu's items and grouping, disabled exactly
// where the shared action would do nothing.

const ORDER = ['compose', 'newfolder', '|', 'sync', '|', 'contacts', 'offline', '|', 'settings', '|', 'signature', 'rules', '|', 'datadir', 'delete', '|', 'about'];

const STATES: [string, MenuState, string[]][] = [
  ['no account', { account: false, accountKnown: false, offline: false, syncing: false }, ['compose', 'newfolder', 'sync', 'signature', 'rules', 'delete']],
  ['an account, online', { account: true, accountKnown: true, offline: false, syncing: false }, []],
  ['an account, offline', { account: true, accountKnown: true, offline: true, syncing: false }, ['sync']],
  ['an account, syncing', { account: true, accountKnown: true, offline: false, syncing: true }, ['sync']],
  ['a selected account no longer listed', { account: true, accountKnown: false, offline: false, syncing: false }, ['delete']],
];

afterEach(() => {
  ui.close();
  ui.closeMenu();
  mail.accounts = [];
  mail.account = '';
  shell.offline = false;
  shell.syncing = false;
  compose.tabs = [];
  i18n.lang = 'ro';
});

describe('application menu items', () => {
  it.each(STATES)('%s: order, grouping and disabled items', (_, state, disabled) => {
    const items = appMenuItems(menuLabels(), state);
    expect(items.map((i) => (i.divider ? '|' : i.id))).toEqual(ORDER);
    expect(items.filter((i) => i.disabled).map((i) => i.id)).toEqual(disabled);
    expect(items.filter((i) => i.danger).map((i) => i.id)).toEqual(['delete']);
  });

  it('has every native menu action, and no quit', () => {
    const ids = appMenuItems(menuLabels(), STATES[1][1]).map((i) => i.id);
    for (const a of MENU_ACTIONS) expect(ids).toContain(a);
    expect(ids).not.toContain('quit');
  });

  it.each([
    ['en', ['New message', 'New folder…', 'Sync now', 'Contacts', 'Toggle online/offline', 'Settings…', 'Signature…', 'Rules/filters…', 'Files location (.eml)…', 'Delete account…', 'About Kestro']],
    ['ro', ['Mesaj nou', 'Folder nou…', 'Sincronizează acum', 'Contacte', 'Comută online/offline', 'Setări…', 'Semnătură…', 'Reguli/filtre…', 'Locație fișiere (.eml)…', 'Șterge contul…', 'Despre Kestro']],
  ])('%s: the native menu labels', (lang, labels) => {
    i18n.lang = lang as 'en';
    const items = appMenuItems(menuLabels(), STATES[1][1]).filter((i) => !i.divider);
    expect(items.map((i) => i.label)).toEqual(labels);
  });

  it('shows the state offline mode would switch to', () => {
    const icon = (offline: boolean) => appMenuItems(menuLabels(), { ...STATES[1][1], offline }).find((i) => i.id === 'offline')?.icon;
    expect(icon(false)).toBe('✈️');
    expect(icon(true)).toBe('🌐');
  });
});

describe('menu actions', () => {
  const ACCOUNT = { id: 'a1', email: 'ana@kestro.test', name: 'Ana' } as Account;

  /** Runs one action in a state; true when something happened (dialog, tab or call to the core). */
  async function acts(id: (typeof MENU_ACTIONS)[number], state: MenuState): Promise<boolean> {
    ui.close();
    compose.tabs = [];
    mail.accounts = state.accountKnown ? [ACCOUNT] : [];
    mail.account = state.account ? ACCOUNT.id : '';
    shell.offline = state.offline;
    shell.syncing = state.syncing;
    const calls: string[] = [];
    setTransport(async (method) => {
      calls.push(method);
      return method === 'Stats' ? { messages: 0, bytes: 0 } : method === 'ListFolders' ? [] : null;
    });
    shell.menuAction(id);
    await Promise.resolve();
    return ui.dialog !== null || compose.tabs.length > 0 || calls.some((c) => c === 'SyncAccount' || c === 'SetOffline');
  }

  it.each(STATES)('%s: an item is enabled exactly when its action does something', async (_, state) => {
    const items = appMenuItems(menuLabels(), state);
    for (const id of MENU_ACTIONS) {
      const enabled = !items.find((i) => i.id === id)?.disabled;
      expect(await acts(id, state), id).toBe(enabled);
    }
  });

  it.each([
    ['settings', 'settings', {}],
    ['contacts', 'contacts', {}],
    ['rules', 'rules', { account: 'a1' }],
    ['signature', 'signature', { account: 'a1' }],
    ['newfolder', 'newFolder', { account: 'a1' }],
    ['delete', 'deleteAccount', { account: 'a1' }],
    ['datadir', 'dataDirPath', {}],
  ] as const)('%s opens the %s dialog', async (id, dialog, args) => {
    await acts(id, STATES[1][1]);
    expect(ui.dialog).toBe(dialog);
    expect(ui.args).toEqual(args);
  });

  it('picking an item of the opened menu runs its action; about shows the about box', () => {
    mail.accounts = [ACCOUNT];
    mail.account = ACCOUNT.id;
    const button = document.createElement('button');
    shell.openAppMenu(button);
    expect(ui.menu?.opener).toBe(button);
    ui.menu?.pick('rules');
    expect([ui.dialog, ui.args]).toEqual(['rules', { account: 'a1' }]);
    shell.openAppMenu(button);
    ui.menu?.pick('about');
    expect(ui.dialog).toBe('about');
  });
});
