import { afterEach, describe, expect, it } from 'vitest';
import type { Folder } from '../core/types';
import { i18n, t } from '../i18n/i18n.svelte';
import { shell } from '../shell/shell.svelte';
import { ui, type MenuItem } from '../shell/ui.svelte';
import { folderMenu, folderMenuItems } from './menus';

const f = (name: string, special = ''): Folder => ({ name, display: name, total: 0, unread: 0, special });
const item = (items: MenuItem[], id: string) => items.find((i) => i.id === id);

afterEach(() => {
  ui.close();
  ui.closeMenu();
  shell.offline = false;
  i18n.lang = 'ro';
});

describe('folder menu', () => {
  it.each([
    ['an ordinary folder', f('Projects'), false, null],
    ['a subfolder', f('Projects/2025'), false, null],
    ['a folder under a dotted inbox', f('INBOX.Projects'), false, null],
    ['an ordinary folder, offline', f('Projects'), true, 'fmenu.offlineHint'],
    ['the inbox', f('INBOX', 'inbox'), false, 'fmenu.specialHint'],
    ['an inbox the server did not tag', f('Inbox'), false, 'fmenu.specialHint'],
    ['Sent', f('[Gmail]/Sent Mail', 'sent'), false, 'fmenu.specialHint'],
    ['Trash, offline', f('Trash', 'trash'), true, 'fmenu.specialHint'],
  ])('%s: rename and delete greyed only with their reason', (_, folder, offline, reason) => {
    const items = folderMenuItems(folder, offline);
    for (const id of ['rename', 'delete']) {
      expect(item(items, id)?.disabled, id).toBe(reason !== null);
      expect(item(items, id)?.hint, id).toBe(reason === null ? undefined : t(reason));
    }
  });

  it('says why in the interface language', () => {
    i18n.lang = 'en';
    expect(item(folderMenuItems(f('Projects'), true), 'delete')?.hint).toBe('Not available in offline mode.');
    i18n.lang = 'ro';
    expect(item(folderMenuItems(f('Projects'), true), 'delete')?.hint).toBe('Indisponibil în modul offline.');
  });

  it.each([
    [f('Trash', 'trash'), true],
    [f('Spam', 'junk'), true],
    [f('Projects'), false],
  ])('%j offers emptying: %s', (folder, empty) => {
    expect(item(folderMenuItems(folder, false), 'empty') !== undefined).toBe(empty);
  });

  it.each([
    ['rename', 'renameFolder'],
    ['delete', 'deleteFolder'],
  ])('%s opens its dialog on the folder the menu was opened on', (id, dialog) => {
    shell.offline = false;
    folderMenu(new MouseEvent('contextmenu', { clientX: 5, clientY: 6 }), 'acc2', f('Projects/2025'));
    expect(item(ui.menu?.items ?? [], id)?.disabled).toBe(false);
    ui.menu?.pick(id);
    expect(ui.dialog).toBe(dialog);
    expect(ui.args).toEqual({ account: 'acc2', folder: 'Projects/2025' });
  });

  it('offline, the menu it opens has them greyed', () => {
    shell.offline = true;
    folderMenu(new MouseEvent('contextmenu'), 'acc2', f('Projects'));
    expect(item(ui.menu?.items ?? [], 'rename')?.disabled).toBe(true);
    expect(item(ui.menu?.items ?? [], 'delete')?.disabled).toBe(true);
  });
});
