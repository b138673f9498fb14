import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { setTransport } from '../../lib/core/bridge';
import { i18n, t, tn } from '../../lib/i18n/i18n.svelte';
import { formatCount } from '../../lib/util/format';
import { ui, type DialogName } from '../../lib/shell/ui.svelte';
import { contactsPanel } from '../../lib/dialogs/contacts.svelte';
import RulesDialog from './RulesDialog.svelte';
import SettingsDialog from './SettingsDialog.svelte';
import SignatureDialog from './SignatureDialog.svelte';
import ContactsPanel from './ContactsPanel.svelte';
import DataDirPathDialog from './DataDirPathDialog.svelte';

// The mail view and the shell are stood in for: the dialogs only hand results over to them.
const { mail, shell } = vi.hoisted(() => ({
  mail: {
    account: 'acc1',
    accounts: [{ id: 'acc1', name: '', email: 'ana@x.org' }],
    folders: {
      acc1: [
        { name: 'INBOX', display: 'Inbox', total: 0, unread: 0, special: 'inbox' },
        { name: 'INBOX.Arhiva', display: 'Arhivă', total: 0, unread: 0, special: '' },
      ],
    } as Record<string, unknown[]>,
    accountById: vi.fn(),
    loadFolders: vi.fn(),
    refreshView: vi.fn(),
    compose: vi.fn(),
  },
  shell: { status: '', showDataDirMove: vi.fn() },
}));
vi.mock('../../lib/mail/mail.svelte', () => ({ mail }));
vi.mock('../../lib/shell/shell.svelte', () => ({ shell }));

type Handler = (args: unknown[]) => unknown;
let calls: [string, unknown[]][];
let answers: Record<string, Handler>;
let target: HTMLElement;
let shown: ReturnType<typeof mount> | null;

async function settle() {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

async function show(C: Component, name: DialogName, args: Record<string, unknown> = {}) {
  ui.open(name, args);
  shown = mount(C, { target });
  flushSync();
  await settle();
}

const $ = <T extends Element = HTMLElement>(sel: string) => target.querySelector(sel) as T;
const $$ = (sel: string) => [...target.querySelectorAll<HTMLElement>(sel)];
const field = <T extends HTMLElement = HTMLInputElement>(name: string) => $<T & Element>(`[name="${name}"]`);
const errorLine = () => $('.error-line').textContent?.trim();
const named = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a);
const text = (el: Element) => el.textContent?.replace(/\s+/g, ' ').trim();

function type(name: string, value: string) {
  const el = field(name);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function choose(name: string, value: string) {
  const el = field<HTMLSelectElement>(name);
  el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

function click(el: Element) {
  (el as HTMLElement).click();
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
  localStorage.clear();
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  target.remove();
  ui.close();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('rules', () => {
  const stored = [
    { id: 'r1', name: 'a', field: 'from', op: 'contains', value: 'news@shop.example', action: 'move', moveTo: 'INBOX.Arhiva', enabled: true },
    { id: 'r2', name: 'b', field: 'subject', op: 'equals', value: 'Factura', action: 'flag', moveTo: '', enabled: false },
  ];

  it('lists the rules, dimming disabled ones, or says there are none', async () => {
    answers.ListRules = () => stored;
    await show(RulesDialog, 'rules', { account: 'acc1' });
    const rows = $$('.rule');
    expect(rows.map((r) => text(r.querySelector('.text')!))).toEqual([
      `${t('rules.fieldFrom')} ${t('rules.contains')} „news@shop.example" → ${t('rules.actMove')} Arhivă`,
      `${t('rules.fieldSubject')} = „Factura" → ${t('rules.actFlag')}`,
    ]);
    expect(rows.map((r) => r.classList.contains('off'))).toEqual([false, true]);
    unmount(shown!);
    answers.ListRules = () => null;
    await show(RulesDialog, 'rules', { account: 'acc1' });
    expect(text($('.rule-list'))).toBe(t('rules.empty'));
  });

  it('ticking saves the rule flipped, ✕ deletes it; both reload, failures go to the error line', async () => {
    answers.ListRules = () => stored;
    await show(RulesDialog, 'rules', { account: 'acc1' });
    click($$('.rule input[type="checkbox"]')[1]);
    await settle();
    expect(named('SaveRule')).toEqual([['acc1', { ...stored[1], enabled: true }]]);
    click($$('.rule .remove')[0]);
    await settle();
    expect(named('DeleteRule')).toEqual([['acc1', 'r1']]);
    expect(named('ListRules')).toHaveLength(3);
    answers.DeleteRule = () => Promise.reject(new Error('kv: locked'));
    click($$('.rule .remove')[0]);
    await settle();
    expect(errorLine()).toBe('kv: locked');
  });

  it('validates before saving: a blank value, then a move without a folder', async () => {
    await show(RulesDialog, 'rules', { account: 'acc1' });
    type('value', '   ');
    click($('button.add'));
    expect(errorLine()).toBe(t('rules.errValue'));
    type('value', 'ana');
    choose('action', 'move');
    click($('button.add'));
    expect(errorLine()).toBe(t('rules.errMoveTarget'));
    expect(named('SaveRule')).toEqual([]);
    expect($$('select[name="moveTo"] option').map((o) => [o.getAttribute('value') ?? (o as HTMLOptionElement).value, text(o)]))
      .toEqual([['', t('rules.chooseFolder')], ['INBOX', 'Inbox'], ['INBOX.Arhiva', 'Arhivă']]);
  });

  it('adds a rule with the built name, then the form returns to its defaults', async () => {
    await show(RulesDialog, 'rules', { account: 'acc1' });
    choose('field', 'subject');
    choose('op', 'equals');
    type('value', ' Oferta ');
    choose('action', 'move');
    choose('moveTo', 'INBOX.Arhiva');
    click($('button.add'));
    await settle();
    expect(named('SaveRule')).toEqual([['acc1', {
      id: '', name: 'subject equals Oferta', field: 'subject', op: 'equals', value: 'Oferta', action: 'move', moveTo: 'INBOX.Arhiva', enabled: true,
    }]]);
    expect([field('field').value, field('op').value, field('value').value, field('action').value])
      .toEqual(['from', 'contains', '', 'markRead']);
    expect(errorLine()).toBe('');
  });

  it('opens with a preset (a search, an address card) in the form and keeps its name', async () => {
    const preset = { id: '', name: 'Block spam@bad.example', field: 'from', op: 'contains', value: 'spam@bad.example', action: 'delete', moveTo: '', enabled: true };
    await show(RulesDialog, 'rules', { account: 'acc1', preset });
    expect([field('field').value, field('value').value, field('action').value]).toEqual(['from', 'spam@bad.example', 'delete']);
    click($('button.add'));
    await settle();
    expect(named('SaveRule')).toEqual([['acc1', preset]]);
  });

  it('runs the rules: buttons wait, the count shows and the mail view refreshes', async () => {
    let finish!: (n: number) => void;
    answers.ApplyRulesNow = () => new Promise((r) => (finish = r));
    await show(RulesDialog, 'rules', { account: 'acc1' });
    click($('button.run'));
    expect($<HTMLButtonElement>('button.run').disabled).toBe(true);
    expect($<HTMLButtonElement>('button.add').disabled).toBe(true);
    finish(4);
    await settle();
    expect(named('ApplyRulesNow')).toEqual([['acc1']]);
    expect(text($('.ran'))).toBe(tn('count.ranMsg', 4));
    expect(mail.refreshView).toHaveBeenCalled();
    expect(mail.loadFolders).toHaveBeenCalledWith('acc1');
    answers.ApplyRulesNow = () => Promise.reject(new Error('nu poți rula reguli în mod offline'));
    click($('button.run'));
    await settle();
    expect(errorLine()).toBe('nu poți rula reguli în mod offline');
    expect(text($('.ran'))).toBe('');
  });
});

describe('settings', () => {
  it('shows the stored interval, saves a new one at once with a passing mark; a failure shows nothing', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    answers.GetSyncInterval = () => 15;
    ui.open('settings');
    shown = mount(SettingsDialog, { target });
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(field<HTMLSelectElement>('interval').value).toBe('15');
    expect($$('select[name="interval"] option').map(text)[0]).toBe(t('settings.manual'));
    choose('interval', '0');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(named('SetSyncInterval')).toEqual([[0]]);
    expect(text($('.saved'))).toBe('✓ ' + t('settings.saved'));
    await vi.advanceTimersByTimeAsync(1600);
    flushSync();
    expect(text($('.saved'))).toBe('');
    answers.SetSyncInterval = () => Promise.reject(new Error('disk full'));
    choose('interval', '60');
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(text($('.saved'))).toBe('');
    expect(target.textContent).not.toContain('disk full');
  });

  it('the sender icons switch shows the stored setting; off is stored by the core and the page asks for no icon', async () => {
    answers.GetSenderIcons = () => true;
    answers.DomainFavicon = () => 'data:image/png;base64,AAAA';
    const { favicon, senderIcons } = await import('../../lib/shell/favicons.svelte');
    await show(SettingsDialog, 'settings');
    expect(field('senderIcons').checked).toBe(true);
    favicon('one.example');
    field('senderIcons').click();
    await settle();
    expect(named('SetSenderIcons')).toEqual([[false]]);
    expect(senderIcons.on).toBe(false);
    expect(text($('.saved'))).toBe('✓ ' + t('settings.saved'));
    const asked = named('DomainFavicon').length;
    expect(favicon('one.example')).toBe('');
    expect(favicon('two.example')).toBe('');
    expect(named('DomainFavicon').length).toBe(asked);

    // A refusal keeps the switch where it was.
    answers.SetSenderIcons = () => Promise.reject(new Error('disk full'));
    field('senderIcons').click();
    await settle();
    expect(field('senderIcons').checked).toBe(false);
    expect(senderIcons.on).toBe(false);
  });

  it("shows the account's keep setting, saves a new one at once; a refused one goes back", async () => {
    answers.GetKeepMail = (args) => (args[0] === 'acc1' ? 'newest:300' : 'all');
    await show(SettingsDialog, 'settings');
    expect(field<HTMLSelectElement>('keep').value).toBe('newest:300');
    expect($$('select[name="keep"] option').map(text)).toEqual([
      t('settings.keep.all'),
      t('settings.keep.months'),
      t('settings.keep.newest', { n: formatCount(1_000, i18n.lang) }),
      t('settings.keep.newest', { n: formatCount(5_000, i18n.lang) }),
      t('settings.keep.newest', { n: formatCount(20_000, i18n.lang) }),
      t('settings.keep.newest', { n: formatCount(300, i18n.lang) }),
    ]);
    expect(text($('.keep-hint'))).toBe(t('settings.keepHint', { email: 'ana@x.org' }));
    choose('keep', 'months:12');
    await settle();
    expect(named('SetKeepMail')).toEqual([['acc1', 'months:12']]);
    expect(field<HTMLSelectElement>('keep').value).toBe('months:12');
    answers.SetKeepMail = () => Promise.reject(new Error('disk full'));
    choose('keep', 'all');
    await settle();
    expect(field<HTMLSelectElement>('keep').value).toBe('months:12');
  });

  it('without desktop notifications the switch is disabled and says so', async () => {
    await show(SettingsDialog, 'settings');
    expect(field('notify').disabled).toBe(true);
    expect(text($('.notify-hint'))).toBe(t('settings.notifyUnavailable'));
  });

  it.each([
    ['default', 'granted', 'settings.notifyHint', 1],
    ['default', 'denied', 'settings.notifyBlocked', 1],
    ['denied', 'denied', 'settings.notifyBlocked', 0],
    ['granted', 'granted', 'settings.notifyHint', 0],
  ])('switching on with the permission %s (asked: %s) shows %s', async (before, answer, hint, asks) => {
    const requestPermission = vi.fn(async () => {
      Notification.permission = answer as NotificationPermission;
      return answer;
    });
    const Notification = { permission: before as NotificationPermission, requestPermission };
    vi.stubGlobal('Notification', Notification);
    await show(SettingsDialog, 'settings');
    expect(text($('.notify-hint'))).toBe(t('settings.notifyHint'));
    click(field('notify'));
    await settle();
    expect(localStorage.getItem('kestro.notify')).toBe('1');
    expect(requestPermission).toHaveBeenCalledTimes(asks);
    expect(text($('.notify-hint'))).toBe(t(hint));
    click(field('notify'));
    expect(localStorage.getItem('kestro.notify')).toBe('0');
    expect(text($('.notify-hint'))).toBe(t('settings.notifyHint'));
  });
});

describe('signature', () => {
  it('a never-saved signature opens empty with the switch on; saving sends both and closes', async () => {
    answers.GetSignature = () => ({ html: '', enabled: false });
    mail.accountById.mockReturnValue({ id: 'acc1', name: '', email: 'ana@x.org' });
    await show(SignatureDialog, 'signature', { account: 'acc1' });
    expect(text($('h2'))).toBe(t('sig.title', { name: 'ana@x.org' }));
    expect(field('enabled').checked).toBe(true);
    const area = $('.rich-editor .area');
    area.innerHTML = '<b>Ana</b> — Firma';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    click(field('enabled'));
    click($('button.primary'));
    await settle();
    expect(named('SaveSignature')).toEqual([['acc1', { html: '<b>Ana</b> — Firma', enabled: false }]]);
    expect(ui.dialog).toBe(null);
  });

  it('shows the stored signature and keeps the dialog with the reason when saving fails', async () => {
    answers.GetSignature = () => ({ html: '<i>Cu drag</i>', enabled: false });
    answers.SaveSignature = () => Promise.reject(new Error('kv: read-only'));
    await show(SignatureDialog, 'signature', { account: 'acc1' });
    expect($('.rich-editor .area').innerHTML).toBe('<i>Cu drag</i>');
    expect(field('enabled').checked).toBe(false);
    click($('button.primary'));
    await settle();
    expect(errorLine()).toBe(t('sig.errSave') + 'kv: read-only');
    expect(ui.dialog).toBe('signature');
  });
});

describe('contacts', () => {
  const list = [
    { name: 'Ana Pop', email: 'ana@firma.ro' },
    { name: 'Bogdan', email: 'bogdan@example.org' },
  ];

  it('lists, filters and starts a message to the picked contact', async () => {
    answers.ListContacts = () => list;
    await show(ContactsPanel, 'contacts');
    expect($$('.contact .address').map(text)).toEqual(['ana@firma.ro', 'bogdan@example.org']);
    expect($<HTMLElement>('.contact .avatar').style.width).toBe('30px');
    type('filter', ' EXAMPLE ');
    expect($$('.contact .address').map(text)).toEqual(['bogdan@example.org']);
    type('filter', 'nobody');
    expect(text($('.list-box'))).toBe(t('contacts.empty'));
    type('filter', 'ana');
    click($('.contact .write'));
    expect(ui.dialog).toBe(null);
    expect(mail.compose).toHaveBeenCalledWith({ to: 'ana@firma.ro' });
  });

  it('opens with a clear filter and shows what a reload brings', async () => {
    contactsPanel.filter = 'left over';
    answers.ListContacts = () => list.slice(0, 1);
    await show(ContactsPanel, 'contacts');
    expect(field('filter').value).toBe('');
    answers.ListContacts = () => list;
    await contactsPanel.load();
    flushSync();
    expect($$('.contact')).toHaveLength(2);
    answers.ListContacts = () => Promise.reject(new Error('initializing'));
    await contactsPanel.load();
    flushSync();
    expect(text($('.list-box'))).toBe(t('contacts.empty'));
  });
});

describe('contacts panel editing', () => {
  let book: { name: string; email: string }[];
  beforeEach(() => {
    book = [
      { name: 'Ana Pop', email: 'ana@firma.ro' },
      { name: 'Bogdan', email: 'bogdan@example.org' },
    ];
    answers.ListContacts = () => book.map((c) => ({ ...c }));
  });

  it('adds a contact, refusing an address without "@" and one already there', async () => {
    answers.AddContact = ([name, email]) => void book.push({ name: String(name), email: String(email) });
    await show(ContactsPanel, 'contacts');
    click($('.add'));
    type('name', ' Carol ');
    type('email', 'carol');
    click($('.contact-form .save'));
    await settle();
    expect(text($('.form-error'))).toBe(t('contacts.badEmail'));
    type('email', 'ANA@firma.ro');
    click($('.contact-form .save'));
    await settle();
    expect(text($('.form-error'))).toBe(t('contacts.exists'));
    type('email', ' carol@x.org ');
    click($('.contact-form .save'));
    await settle();
    expect(named('AddContact')).toEqual([['Carol', 'carol@x.org']]);
    expect($('.contact-form')).toBeNull();
    expect($$('.contact .address').map(text)).toEqual(['ana@firma.ro', 'bogdan@example.org', 'carol@x.org']);
  });

  it('edits a contact in its row and shows the core\'s refusal there', async () => {
    answers.UpdateContact = ([old, name, email]) => {
      if (email === 'ana@firma.ro' && old !== 'ana@firma.ro') throw new Error('există deja un contact cu adresa ana@firma.ro');
      const c = book.find((x) => x.email === old)!;
      c.name = String(name) || String(email);
      c.email = String(email);
    };
    await show(ContactsPanel, 'contacts');
    click($$('.contact .edit')[1]);
    expect(field('name').value).toBe('Bogdan');
    expect(field('email').value).toBe('bogdan@example.org');
    type('email', 'ana@firma.ro');
    click($('.contact-form .save'));
    await settle();
    expect(text($('.form-error'))).toBe('există deja un contact cu adresa ana@firma.ro');
    type('name', 'Bogdan Ene');
    type('email', 'bogdan@ene.ro');
    click($('.contact-form .save'));
    await settle();
    expect(named('UpdateContact').at(-1)).toEqual(['bogdan@example.org', 'Bogdan Ene', 'bogdan@ene.ro']);
    expect($$('.contact .name').map(text)).toEqual(['Ana Pop', 'Bogdan Ene']);
  });

  it('deletes only after the question is answered', async () => {
    answers.DeleteContact = ([email]) => void (book = book.filter((c) => c.email !== email));
    await show(ContactsPanel, 'contacts');
    click($$('.contact .delete')[0]);
    expect(text($('.contact.asking .question'))).toBe(t('contacts.deleteAsk', { name: 'Ana Pop' }));
    click($('.contact.asking .btn:not(.danger)'));
    expect($('.contact.asking')).toBeNull();
    expect(named('DeleteContact')).toEqual([]);
    click($$('.contact .delete')[0]);
    click($('.contact.asking .confirm-delete'));
    await settle();
    expect(named('DeleteContact')).toEqual([['ana@firma.ro']]);
    expect($$('.contact .address').map(text)).toEqual(['bogdan@example.org']);
  });
});

describe('data folder typed in the browser', () => {
  it('starts at the current folder, refuses blank and relative paths, then hands the move over', async () => {
    answers.CurrentDataDir = () => '/home/ana/.config/Kestro';
    answers.MoveDataDir = ([p]) => `${p}/Kestro`;
    await show(DataDirPathDialog, 'dataDirPath');
    expect(field('path').value).toBe('/home/ana/.config/Kestro');
    for (const [typed, key] of [['  ', 'datadir.errPathEmpty'], ['Mail', 'datadir.errPathRelative']]) {
      type('path', typed);
      click($('button.primary'));
      expect(errorLine()).toBe(t(key));
    }
    expect(named('MoveDataDir')).toEqual([]);
    type('path', ' /media/usb ');
    click($('button.primary'));
    await settle();
    expect(named('MoveDataDir')).toEqual([['/media/usb']]);
    await expect(shell.showDataDirMove.mock.calls[0][0]).resolves.toBe('/media/usb/Kestro');
  });
});
