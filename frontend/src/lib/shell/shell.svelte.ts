// The root state of the page: start-up, language, offline mode, status line, synchronisation log,
// storage statistics and the synchronisation of the current account. The shell is the one state
// module that knows the others: it wires what the mail view and the compose tabs publish to what
// should follow (the others import only the shared status line, never the shell).
import { calendarFocus } from '../calendar/calendar.svelte';
import { eventSpan } from '../calendar/events';
import { startReminders } from '../calendar/reminders';
import { backend, errorText, inDesktopWindow, listening, on } from '../core/bridge';
import { getText, K, setText } from '../core/prefs';
import type { CalendarEvent, SyncEvent } from '../core/types';
import { i18n, t } from '../i18n/i18n.svelte';
import { initialLang, type Lang } from '../i18n/languages';
import { applySyncEvent } from '../util/synclog';
import { applyDownload, type Downloads } from '../util/downloads';
import { coalesce } from '../util/coalesce';
import { compose } from '../compose/compose.svelte';
import { mailtoPreset } from '../compose/tabs';
import { mail } from '../mail/mail.svelte';
import { undo } from '../mail/undo.svelte';
import { conversations } from '../mail/conversations.svelte';
import { contactsPanel } from '../dialogs/contacts.svelte';
import { status } from './status.svelte';
import { ui } from './ui.svelte';
import { askNotifyPermission, checkNewMail, primeMarks } from './notify';
import { loadSenderIcons } from './favicons.svelte';
import { roundTripBench } from './roundtrip';
import { appMenuItems, MENU_ACTIONS, type MenuAction, type MenuState } from './appmenu';

const SLOW_BOOT_MS = 8000;

// The shortest time between two refreshes for changed mail of one account.
const MAIL_CHANGED_MS = 2000;

class Shell {
  view = $state<'mail' | 'calendar'>('mail');
  booting = $state(true);
  bootError = $state('');
  slowBoot = $state(false);
  progress = $state<SyncEvent | null>(null);
  /** The background download's progress per account. */
  downloads = $state<Downloads>({});
  log = $state<SyncEvent[]>([]);
  hasError = $state(false);
  stats = $state({ messages: 0, bytes: 0 });

  // The shared status line, under the names the components use.
  get offline(): boolean {
    return status.offline;
  }
  set offline(v: boolean) {
    status.offline = v;
  }
  get status(): string {
    return status.text;
  }
  set status(v: string) {
    status.text = v;
  }
  get syncing(): boolean {
    return status.syncing;
  }
  set syncing(v: boolean) {
    status.syncing = v;
  }

  /** The start-up sequence; stays in the boot error form for good when the core fails. */
  async start(): Promise<void> {
    await this.mark('onMount start');
    const slow = setTimeout(() => (this.slowBoot = true), SLOW_BOOT_MS);
    try {
      await backend.WaitReady();
    } catch (e) {
      clearTimeout(slow);
      this.bootError = errorText(e);
      return;
    }
    await this.mark('WaitReady resolved');
    try {
      this.offline = (await backend.IsOffline()) === true;
    } catch {
      this.offline = false;
    }
    await this.mark('IsOffline done');
    // Before the first list shows, so that no avatar asks for an icon the user turned off.
    await loadSenderIcons();
    await mail.loadAccounts();
    await this.mark('loadAccounts done');
    clearTimeout(slow);
    this.booting = false;
    await compose.restore();
    this.subscribe();
    document.body.dataset.ready = '1';
    // `#notify=1` (the desktop test's way in) also lists the coming reminders at once.
    startReminders((e) => this.openEvent(e), /(?:^|[#&])notify=1(?:&|$)/.test(location.hash) ? 500 : undefined);
    void roundTripBench(location.hash);
    // `#notify=1` in the page address turns new-mail notifications on (the desktop test's way in).
    if (/(?:^|[#&])notify=1(?:&|$)/.test(location.hash)) {
      setText(K.notify, '1');
      await askNotifyPermission();
    }
    await primeMarks(
      mail.accounts.map((a) => a.id),
      (a) => mail.folders[a] ?? [],
    );
    await this.mark('new-mail marks set');
  }

  /** A boot-log line; awaited so that the lines keep their order (calls run concurrently). */
  mark(text: string): Promise<void> {
    return backend.BootMark(text).catch(() => {});
  }

  setLang(lang: Lang): void {
    i18n.lang = lang;
    setText(K.lang, lang);
    document.documentElement.lang = lang;
    backend.UpdateMenu(menuLabels()).catch(() => {});
  }

  initLang(): void {
    this.setLang(initialLang(getText(K.lang), navigator.language));
  }

  /** A click on a reminder: the calendar, on the event's day. */
  openEvent(e: CalendarEvent): void {
    const span = eventSpan(e);
    if (span) calendarFocus.day = span.start;
    this.view = 'calendar';
  }

  /** A click on a new-mail notification: the account's inbox, and the message when there is one. */
  async openMail(account: string, inbox: string, uid: number): Promise<void> {
    await mail.openInbox(account);
    if (uid) await mail.open(inbox, uid, account);
  }

  private subscribe(): void {
    // The background download stores a window every second or so: the list, the tree and the
    // footer follow at most once every two seconds (new mail alone is shown at once).
    const changed = new Map<string, () => void>();
    on('mail:changed', (account) => {
      let ask = changed.get(account);
      if (!ask) {
        ask = coalesce(() => this.mailChanged(account), MAIL_CHANGED_MS);
        changed.set(account, ask);
      }
      ask();
    });
    on('contacts:changed', () => {
      if (ui.dialog === 'contacts') void contactsPanel.load();
    });
    on('sync:event', (ev) => this.onSyncEvent(ev));
    for (const id of MENU_ACTIONS) on(`menu:${id}`, () => this.menuAction(id));
    // A mailto: link handed to this Kestro by the desktop or a second start.
    on('compose:mailto', (m) => mail.compose(mailtoPreset(m)));
    listening();
  }

  /** What new or changed mail of the account changes on screen. */
  private mailChanged(account: string): void {
    void checkNewMail(account, mail.folders[account] ?? [], (a, inbox, uid) => void this.openMail(a, inbox, uid));
    if (account === mail.account || mail.unified) {
      if (!mail.searchShown) void mail.refreshList();
      // The tree's and the footer's counts follow while results show too.
      void mail.loadFolders(account);
      void this.loadStats();
    }
    // Results keep the pages loaded and their place in the list.
    if (mail.searchShown) void mail.refreshResults();
  }

  /** One item of the application menu (native or the page's own); does nothing where it can't act. */
  menuAction(id: MenuAction): void {
    const account = mail.account;
    switch (id) {
      case 'compose':
        if (account) mail.compose({});
        return;
      case 'newfolder':
        if (account) ui.open('newFolder', { account });
        return;
      case 'sync':
        if (account && !this.offline) void this.syncCurrent();
        return;
      case 'contacts':
        return ui.open('contacts');
      case 'offline':
        return void this.toggleOffline();
      case 'settings':
        return ui.open('settings');
      case 'signature':
        if (account) ui.open('signature', { account });
        return;
      case 'rules':
        if (account) ui.open('rules', { account });
        return;
      case 'datadir':
        return void this.chooseDataDir();
      case 'delete':
        if (mail.currentAccount()) ui.open('deleteAccount', { account });
        return;
    }
  }

  /** What the application menu's items depend on. */
  menuState(): MenuState {
    return { account: !!mail.account, accountKnown: !!mail.currentAccount(), offline: this.offline, syncing: this.syncing };
  }

  /** The browser front's application menu, under its toolbar button. */
  openAppMenu(button: HTMLElement): void {
    const r = button.getBoundingClientRect();
    ui.openMenu(r.right, r.bottom + 4, appMenuItems(menuLabels(), this.menuState()), (id) => {
      if (id === 'about') ui.open('about');
      else this.menuAction(id as MenuAction);
    }, button);
  }

  onSyncEvent(ev: SyncEvent): void {
    // Background download ticks only move the counters of the list head and the footer.
    if (ev.phase === 'download') {
      this.downloads = applyDownload(this.downloads, ev);
      return;
    }
    // The conversation keys of an older store are all in: a conversation list shown meanwhile
    // grouped only what was keyed then.
    if (ev.phase === 'threads') {
      if (mail.threaded && !mail.searchShown) void conversations.reload();
      return;
    }
    const next = applySyncEvent({ log: this.log, progress: this.progress, hasError: this.hasError }, ev);
    this.log = next.log;
    this.progress = next.progress;
    this.hasError = next.hasError;
    // A list of all accounts shows what any account's synchronisation brought.
    if (mail.unified && ev.phase === 'done' && !mail.searchShown) {
      void mail.refreshList();
      void mail.loadFolders(ev.accountId);
    }
  }

  /** Synchronises the current account: toolbar, menu, going online, switching account. */
  async syncCurrent(): Promise<void> {
    const account = mail.account;
    if (!account || this.syncing || this.offline) return;
    this.syncing = true;
    this.status = t('status.syncing');
    try {
      await backend.SyncAccount(account);
      await mail.loadFolders(account);
      await mail.refreshList();
      await this.loadStats();
      this.status = '';
    } catch (e) {
      this.status = t('status.syncFailed') + errorText(e);
    } finally {
      this.syncing = false;
    }
  }

  async toggleOffline(): Promise<void> {
    this.offline = !this.offline;
    await backend.SetOffline(this.offline).catch(() => {});
    if (!this.offline) await this.syncCurrent();
  }

  async loadStats(): Promise<void> {
    const account = mail.account;
    if (!account) {
      this.stats = { messages: 0, bytes: 0 };
      return;
    }
    try {
      const s = await backend.Stats(account);
      // Unchanged figures are not set again: the footer stays as drawn.
      if (account === mail.account && (s.messages !== this.stats.messages || s.bytes !== this.stats.bytes))
        this.stats = { messages: s.messages, bytes: s.bytes };
    } catch {
      /* keep the previous figures */
    }
  }

  openLog(): void {
    this.hasError = false;
    ui.open('syncLog');
  }

  clearLog(): void {
    this.log = [];
    this.hasError = false;
  }

  /** A failed user action: its text goes to the footer. */
  fail(e: unknown): void {
    status.fail(e);
  }

  /** The data-directory item: the native folder dialog in the desktop window, a typed path in a browser. */
  chooseDataDir(): Promise<void> {
    if (!inDesktopWindow()) {
      ui.open('dataDirPath');
      return Promise.resolve();
    }
    return this.showDataDirMove(backend.ChooseDataDir());
  }

  /** Shows where the data went (nothing when the choice was cancelled), or the error. */
  async showDataDirMove(moved: Promise<string>): Promise<void> {
    try {
      const path = await moved;
      if (path) ui.open('dataDir', { path });
    } catch (e) {
      ui.open('dataDir', { error: t('status.error') + errorText(e) });
    }
  }
}

/** The native menu's labels in the current language. */
export function menuLabels(): Record<string, string> {
  return {
    file: t('nm.file'),
    compose: t('compose.new'),
    newfolder: t('amenu.newFolder'),
    quit: t('nm.quit'),
    view: t('nm.view'),
    sync: t('nm.syncNow'),
    contacts: t('contacts.button'),
    offline: t('tb.offlineTitle'),
    settings: t('settings.title'),
    settingsItem: t('settings.title') + '…',
    signature: t('amenu.signature'),
    rules: t('amenu.rules'),
    datadir: t('amenu.dataDir'),
    delete: t('amenu.delete'),
    help: t('nm.help'),
    about: t('nm.about'),
    aboutBody: t('nm.aboutBody'),
  };
}

export const shell = new Shell();

// What follows from what the mail view and the compose tabs report.
mail.on = {
  statsChanged: () => void shell.loadStats(),
  accountSwitched: () => {
    if (!shell.offline) void shell.syncCurrent();
  },
  draftOpened: (account, folder, uid) => compose.openDraft(account, folder, uid),
  composeAsked: (preset) => compose.open(preset),
  askDeleteForGood: (messages) => ui.open('deleteForGood', { messages }),
};
undo.failed = (e) => status.fail(e);
compose.on = {
  defaultAccount: () => mail.account || mail.accounts[0]?.id || '',
  sent: (account) => {
    void mail.refreshList();
    void mail.loadFolders(account);
  },
};
