import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { setTransport } from '../../lib/core/bridge';
import { t } from '../../lib/i18n/i18n.svelte';
import { ui, type DialogName } from '../../lib/shell/ui.svelte';
import AddAccountDialog from './AddAccountDialog.svelte';
import NewFolderDialog from './NewFolderDialog.svelte';
import EmptyFolderDialog from './EmptyFolderDialog.svelte';
import RenameFolderDialog from './RenameFolderDialog.svelte';
import DeleteFolderDialog from './DeleteFolderDialog.svelte';
import DeleteAccountDialog from './DeleteAccountDialog.svelte';
import DataDirDialog from './DataDirDialog.svelte';

// The mail view and the shell are stood in for: the dialogs only hand results over to them.
const { mail, shell } = vi.hoisted(() => ({
  mail: {
    account: 'acc1',
    accounts: [
      { id: 'acc1', name: 'Ana', email: 'ana@x.org' },
      { id: 'acc2', name: '', email: 'work@y.org' },
    ],
    folders: {} as Record<string, { name: string; display: string; total: number; unread: number; special: string }[]>,
    folderOf: vi.fn(),
    accountById: vi.fn(),
    accountAdded: vi.fn(),
    loadFolders: vi.fn(),
    refreshList: vi.fn(),
    deleteAccount: vi.fn(),
    emptyFolder: vi.fn(),
    renameFolder: vi.fn(),
    deleteFolder: vi.fn(),
  },
  shell: { status: '' },
}));
vi.mock('../../lib/mail/mail.svelte', () => ({ mail }));
vi.mock('../../lib/shell/shell.svelte', () => ({ shell }));

type Handler = (args: unknown[]) => unknown;
let calls: [string, unknown[]][];
let answers: Record<string, Handler>;
let target: HTMLElement;
let shown: ReturnType<typeof mount> | null;

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

async function settle() {
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

function show(C: Component, name: DialogName, args: Record<string, unknown> = {}) {
  ui.open(name, args);
  shown = mount(C, { target });
  flushSync();
}

const $ = <T extends Element = HTMLElement>(sel: string) => target.querySelector(sel) as T;
const field = (name: string) => $<HTMLInputElement>(`[name="${name}"]`);
const errorLine = () => $('.error-line').textContent?.trim();
const named = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a);

function type(name: string, value: string) {
  const el = field(name);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function click(el: Element) {
  (el as HTMLElement).click();
  flushSync();
}

function key(el: EventTarget, k: string) {
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  flushSync();
}

beforeEach(() => {
  calls = [];
  answers = { DomainFavicon: () => '' };
  setTransport(async (method, args) => {
    calls.push([method, args]);
    return answers[method]?.(args);
  });
  vi.clearAllMocks();
  mail.account = 'acc1';
  mail.folders = {};
  shell.status = '';
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  target.remove();
  ui.close();
});

describe('add account', () => {
  it('a provider fills the servers and shows its note', () => {
    show(AddAccountDialog, 'addAccount');
    click($('button.provider[data-key="gmail"]'));
    expect([field('imapHost').value, field('imapPort').value, field('smtpHost').value, field('smtpPort').value])
      .toEqual(['imap.gmail.com', '993', 'smtp.gmail.com', '587']);
    expect($('button.provider[data-key="gmail"]').getAttribute('aria-pressed')).toBe('true');
    expect(target.textContent).toContain(t('addacc.appPwNote'));
    click($('button.provider[data-key="proton"]'));
    expect(target.textContent).toContain(t('addacc.bridgeNote'));
  });

  it('leaving the e-mail field fills what is empty from the guess, never what was typed', async () => {
    answers.GuessSettings = ([email]) => ({
      email, username: '', imapHost: 'imap.firma.ro', imapPort: 993, smtpHost: 'smtp.firma.ro', smtpPort: 587,
    });
    show(AddAccountDialog, 'addAccount');
    type('smtpHost', 'out.firma.ro');
    type('email', 'ana@firma.ro');
    field('email').dispatchEvent(new FocusEvent('blur'));
    await settle();
    expect(named('GuessSettings')).toEqual([['ana@firma.ro']]);
    expect([field('imapHost').value, field('smtpHost').value, field('smtpPort').value, field('username').value])
      .toEqual(['imap.firma.ro', 'out.firma.ro', '587', 'ana@firma.ro']);
  });

  it('refuses to add without a password and asks the core nothing', async () => {
    show(AddAccountDialog, 'addAccount');
    type('email', 'ana@x.org');
    type('imapHost', 'imap.x.org');
    click($('button.primary'));
    await settle();
    expect(errorLine()).toBe(t('addacc.errRequired'));
    expect(named('AddAccount')).toEqual([]);
  });

  it('adds the account, stays up while connecting, then hands it to the mail view', async () => {
    const answer = deferred();
    answers.AddAccount = () => answer.promise;
    show(AddAccountDialog, 'addAccount');
    click($('button.provider[data-key="gmail"]'));
    type('email', 'ana@gmail.com');
    type('username', 'ana@gmail.com');
    type('password', 'app pw');
    click($('button.primary'));
    await settle();
    expect(named('AddAccount')).toEqual([[expect.objectContaining({
      email: 'ana@gmail.com', username: 'ana@gmail.com', password: 'app pw', authType: 'password',
      imapHost: 'imap.gmail.com', imapPort: 993, smtpHost: 'smtp.gmail.com', smtpPort: 587,
    })]]);
    expect($('button.primary').textContent).toContain(t('addacc.connecting'));
    expect($<HTMLButtonElement>('button.primary').disabled).toBe(true);
    click($('.veil'));
    key(window, 'Escape');
    expect(ui.dialog).toBe('addAccount');

    const saved = { id: 'ana-gmail-com', email: 'ana@gmail.com' };
    answer.resolve(saved);
    await settle();
    expect(ui.dialog).toBe(null);
    expect(mail.accountAdded).toHaveBeenCalledWith(saved);
  });

  it('a failed connection shows its error and keeps the form', async () => {
    answers.AddAccount = () => Promise.reject(new Error('authentication failed'));
    show(AddAccountDialog, 'addAccount');
    type('email', 'ana@x.org');
    type('imapHost', 'imap.x.org');
    type('password', 'nope');
    click($('button.primary'));
    await settle();
    expect(errorLine()).toBe(t('addacc.errConnect') + 'authentication failed');
    expect(ui.dialog).toBe('addAccount');
    expect(field('password').value).toBe('nope');
    expect(mail.accountAdded).not.toHaveBeenCalled();
  });
});

describe('new folder', () => {
  it('a blank name is refused without asking the core', async () => {
    show(NewFolderDialog, 'newFolder', { account: 'acc2' });
    type('name', '   ');
    key(field('name'), 'Enter');
    await settle();
    expect(errorLine()).toBe(t('newFolder.needName'));
    expect(named('CreateFolder')).toEqual([]);
  });

  it.each([
    ['the account whose menu opened it', { account: 'acc2' }, 'acc2'],
    ['the current account otherwise', {}, 'acc1'],
  ])('Enter creates the trimmed name in %s and reloads its folders', async (_, args, account) => {
    show(NewFolderDialog, 'newFolder', args);
    type('name', '  Work/2025 ');
    key(field('name'), 'Enter');
    await settle();
    expect(named('CreateFolder')).toEqual([[account, 'Work/2025']]);
    expect(ui.dialog).toBe(null);
    expect(mail.loadFolders).toHaveBeenCalledWith(account);
  });

  it('a failure shows the core’s text in the dialog', async () => {
    answers.CreateFolder = () => Promise.reject(new Error('folder exists'));
    show(NewFolderDialog, 'newFolder');
    type('name', 'Work');
    click($('button.primary'));
    await settle();
    expect(errorLine()).toBe('folder exists');
    expect(ui.dialog).toBe('newFolder');
  });
});

describe('empty folder', () => {
  it('names the folder, shows progress while emptying, then closes', async () => {
    const done = deferred<void>();
    mail.folderOf.mockReturnValue({ name: '[Gmail]/Trash', display: 'Coș' });
    mail.emptyFolder.mockReturnValue(done.promise);
    show(EmptyFolderDialog, 'emptyFolder', { account: 'acc1', folder: '[Gmail]/Trash' });
    expect(target.textContent).toContain(t('empty.body', { folder: 'Coș' }));
    click($('button.primary'));
    expect(mail.emptyFolder).toHaveBeenCalledWith('acc1', '[Gmail]/Trash');
    expect($('button.primary').textContent?.trim()).toBe(t('empty.working'));
    expect($<HTMLButtonElement>('button.primary').disabled).toBe(true);
    done.resolve();
    await settle();
    expect(ui.dialog).toBe(null);
  });
});

describe('rename folder', () => {
  beforeEach(() => {
    mail.folderOf.mockImplementation((a: string, name: string) =>
      a === 'acc2' && name === 'Work/Projects' ? { name, display: 'Projects', total: 3, unread: 0, special: '' } : undefined);
  });

  it('starts from the display name and hands the trimmed new name over, then closes', async () => {
    mail.renameFolder.mockResolvedValue(undefined);
    show(RenameFolderDialog, 'renameFolder', { account: 'acc2', folder: 'Work/Projects' });
    expect(field('name').value).toBe('Projects');
    expect(document.activeElement).toBe(field('name'));
    type('name', '  Archive/2025 ');
    key(field('name'), 'Enter');
    await settle();
    expect(mail.renameFolder).toHaveBeenCalledWith('acc2', 'Work/Projects', 'Archive/2025');
    expect(ui.dialog).toBe(null);
  });

  it.each([
    ['a blank name', '  ', true],
    ['the same name', ' Projects ', false],
    ['the same whole path', 'Work/Projects', false],
  ])('%s asks the core nothing', async (_, name, stays) => {
    show(RenameFolderDialog, 'renameFolder', { account: 'acc2', folder: 'Work/Projects' });
    type('name', name);
    click($('button.primary'));
    await settle();
    expect(mail.renameFolder).not.toHaveBeenCalled();
    expect(ui.dialog).toBe(stays ? 'renameFolder' : null);
    if (stays) expect(errorLine()).toBe(t('newFolder.needName'));
  });

  it('stays up, disabled, while the core works, and shows its refusal under the field', async () => {
    const answer = deferred<void>();
    mail.renameFolder.mockReturnValue(answer.promise);
    show(RenameFolderDialog, 'renameFolder', { account: 'acc2', folder: 'Work/Projects' });
    type('name', 'Proiecte');
    click($('button.primary'));
    expect($<HTMLButtonElement>('button.primary').disabled).toBe(true);
    expect(field('name').disabled).toBe(true);
    click($('.veil'));
    expect(ui.dialog).toBe('renameFolder');
    answer.reject(new Error('folderul există deja'));
    await settle();
    expect(errorLine()).toBe('folderul există deja');
    expect(ui.dialog).toBe('renameFolder');
    expect(field('name').value).toBe('Proiecte');
    expect(field('name').disabled).toBe(false);
  });
});

describe('delete folder', () => {
  const folder = (name: string, total = 0) => ({ name, display: name.slice(name.lastIndexOf('/') + 1), total, unread: 0, special: '' });
  const body = () => [...target.querySelectorAll('p.body')].map((p) => p.textContent?.trim());

  function showFor(name: string, list: ReturnType<typeof folder>[]) {
    mail.folders = { acc1: list };
    mail.folderOf.mockImplementation((_: string, n: string) => list.find((f) => f.name === n));
    show(DeleteFolderDialog, 'deleteFolder', { account: 'acc1', folder: name });
  }

  it.each([
    ['no subfolders', 'Projects', [folder('Projects', 300), folder('Projects 2'), folder('ProjectsOld/x')],
      ['Ștergi folderul „Projects” și cele 300 de mesaje din el?', 'Acțiunea nu poate fi anulată.']],
    ['one message', 'Projects', [folder('Projects', 1)],
      ['Ștergi folderul „Projects” și 1 mesaj din el?', 'Acțiunea nu poate fi anulată.']],
    ['subfolders after "/"', 'Work/Projects', [folder('Work/Projects', 12), folder('Work/Projects/2025', 4)],
      ['Ștergi folderul „Projects” și cele 12 mesaje din el?', 'Se șterg și subfolderele lui, cu mesajele lor. Acțiunea nu poate fi anulată.']],
    ['subfolders after "."', 'INBOX.Projects', [folder('INBOX.Projects', 2500), folder('INBOX.Projects.Old')],
      ['Ștergi folderul „INBOX.Projects” și cele 2.500 de mesaje din el?', 'Se șterg și subfolderele lui, cu mesajele lor. Acțiunea nu poate fi anulată.']],
  ])('%s: says what goes', (_, name, list, text) => {
    showFor(name, list);
    expect(body()).toEqual(text);
    expect(document.activeElement).toBe($('button.btn'));
  });

  it('deletes on confirmation, shows progress, then closes', async () => {
    const answer = deferred<void>();
    mail.deleteFolder.mockReturnValue(answer.promise);
    showFor('Projects', [folder('Projects', 3)]);
    click($('button.primary'));
    expect(mail.deleteFolder).toHaveBeenCalledWith('acc1', 'Projects');
    expect($('button.primary').textContent?.trim()).toBe(t('delFolder.working'));
    expect($<HTMLButtonElement>('button.primary').disabled).toBe(true);
    click($('.veil'));
    expect(ui.dialog).toBe('deleteFolder');
    answer.resolve();
    await settle();
    expect(ui.dialog).toBe(null);
  });

  it('a refusal is shown in the dialog, which stays for another try', async () => {
    mail.deleteFolder.mockRejectedValue(new Error('nu poți șterge foldere în mod offline'));
    showFor('Projects', [folder('Projects', 3)]);
    click($('button.primary'));
    await settle();
    expect(errorLine()).toBe('nu poți șterge foldere în mod offline');
    expect(ui.dialog).toBe('deleteFolder');
    expect($<HTMLButtonElement>('button.primary').disabled).toBe(false);
    expect($('button.primary').textContent?.trim()).toBe(t('common.delete'));
  });
});

describe('delete account', () => {
  it('names an account without a name by its address and deletes it on confirmation', async () => {
    mail.accountById.mockReturnValue({ id: 'acc2', name: '', email: 'work@y.org' });
    mail.deleteAccount.mockResolvedValue(undefined);
    show(DeleteAccountDialog, 'deleteAccount', { account: 'acc2' });
    expect(target.textContent).toContain(t('delAcct.body', { name: 'work@y.org' }));
    click($('button.primary'));
    await settle();
    expect(mail.deleteAccount).toHaveBeenCalledWith('acc2');
    expect(ui.dialog).toBe(null);
  });
});

describe('focus in dialogs', () => {
  it('Tab and Shift+Tab stay inside the dialog, and closing gives the focus back', async () => {
    mail.accountById.mockReturnValue({ id: 'acc2', name: '', email: 'work@y.org' });
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    show(DeleteAccountDialog, 'deleteAccount', { account: 'acc2' });
    await settle();
    const dialog = $('[role="dialog"]');
    const buttons = [...dialog.querySelectorAll<HTMLElement>('button:not([disabled])')];
    expect(buttons.length).toBeGreaterThan(1);
    expect(dialog.contains(document.activeElement)).toBe(true);
    buttons[buttons.length - 1].focus();
    const tab = (shiftKey: boolean) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }));
      flushSync();
    };
    tab(false);
    expect(document.activeElement).toBe(buttons[0]);
    tab(true);
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    // Focus that wandered out (a click on the page behind) is brought back in.
    opener.focus();
    tab(false);
    expect(document.activeElement).toBe(buttons[0]);
    unmount(shown!);
    shown = null;
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('data directory', () => {
  it.each([
    [{ path: '/home/ana/Kestro' }, '/home/ana/Kestro', true],
    [{ error: 'Eroare: permission denied' }, 'Eroare: permission denied', false],
  ])('%j shows %j in the box', (args, text, copied) => {
    show(DataDirDialog, 'dataDir', args);
    expect($('.path').textContent).toBe(text);
    // Copied and restart are said only when the data really moved.
    expect(target.textContent?.includes(t('datadir.copied'))).toBe(copied);
    expect(target.textContent?.includes(t('datadir.restart'))).toBe(copied);
    click($('button.primary'));
    expect(ui.dialog).toBe(null);
  });
});
