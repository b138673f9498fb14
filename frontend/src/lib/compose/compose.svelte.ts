// The compose tabs: the list (saved in the core as one text), the active tab, the form state of
// the shown tab, and the timers that save the list and each tab's draft.
//
// Draft saves of one tab run one after the other: a save that starts while another is under way
// waits for it and passes the UID it got, so the core always replaces the newest draft. An answer
// that arrives for a tab that was sent, discarded or closed without a save of its own deletes the
// draft it made, so that no stale draft stays on the server.
import { backend, errorText } from '../core/bridge';
import type { Contact } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { status } from '../shell/status.svelte';
import { escapeHTML } from '../util/html';
import { messageAttachments, readAttachments } from './attachments';
import { moveHighlight, pickInto, suggestions } from './suggest';
import {
  hasContent, makeTab, makeTid, parseTabs, serialiseTabs, signatureHTML, toMessage, withSignature,
  type ComposePreset, type ComposeTab, type TabAttachment,
} from './tabs';

export const MAIL_TAB = 'mail';
export const DRAFT_QUIET_MS = 15000;
export const LIST_SAVE_MS = 700;
export const SUGGEST_CLOSE_MS = 150;
const SENT_SHOWN_MS = 3000;

export type AddressField = 'to' | 'cc' | 'bcc';

/** State of the shown tab's form; built afresh whenever a tab becomes the active one. */
class Form {
  tid = $state('');
  showCopies = $state(false);
  error = $state('');
  contacts = $state.raw<Contact[]>([]);
  suggestField = $state<AddressField | ''>('');
  suggestions = $state.raw<Contact[]>([]);
  /** What the open field last asked suggestions for, asked again when the contacts come in. */
  asked: { field: AddressField; value: string } | null = null;
  highlight = $state(0);
  /** The signature step is over: the body may take the focus without missing it. */
  ready = $state(false);
  /** The body as the signature step left it; null when the signature is not ours to swap. */
  autoBody: string | null = null;
  /** Discard was asked for a tab with content: the question is shown. */
  confirmDiscard = $state(false);
}

/** What the last draft save of a tab came to: when it was saved, or why it was not. */
export interface DraftNote {
  savedAt?: number;
  error?: string;
}

/**
 * What the compose tabs ask of and tell the rest of the page; the shell wires these at start
 * (no-ops until then, and in tests of this module alone).
 */
export interface ComposeEvents {
  /** The account a new tab takes when its preset names none. */
  defaultAccount(): string;
  /** A message of the account went out. */
  sent(account: string): void;
}

class Compose {
  on: ComposeEvents = { defaultAccount: () => '', sent: () => {} };
  tabs = $state<ComposeTab[]>([]);
  active = $state(MAIL_TAB);
  form = $state(new Form());
  /** Tabs whose send is under way. */
  sending = $state<Record<string, boolean>>({});
  /** The outcome of each tab's last draft save, shown beside its buttons. */
  notes = $state<Record<string, DraftNote>>({});

  private counter = 0;
  private draftTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private listTimer: ReturnType<typeof setTimeout> | null = null;
  private suggestTimer: ReturnType<typeof setTimeout> | null = null;
  /** The end of each tab's chain of draft saves. */
  private saves = new Map<string, Promise<void>>();
  /** Tabs that were sent, discarded or closed without a save: their drafts must not stay. */
  private ended = new Set<string>();

  get current(): ComposeTab | undefined {
    return this.tabs.find((x) => x.tid === this.active);
  }

  tab(tid: string): ComposeTab | undefined {
    return this.tabs.find((x) => x.tid === tid);
  }

  // ---- opening ----

  /** A new tab with the preset fields, in front. */
  open(preset: ComposePreset = {}): void {
    const tab = makeTab(this.newTid(), {
      accountId: preset.accountId || this.on.defaultAccount(),
      to: preset.to,
      cc: preset.cc,
      bcc: preset.bcc,
      subject: preset.subject,
      html: preset.html,
      attachments: preset.attachments,
    });
    this.tabs.push(tab);
    this.saveList();
    void this.show(tab.tid);
  }

  /** A message of the account's Drafts folder as a tab (the existing one when it is open). */
  async openDraft(account: string, folder: string, uid: number): Promise<void> {
    const open = this.tabs.find((x) => x.accountId === account && x.draftUid === uid);
    if (open) {
      void this.show(open.tid);
      return;
    }
    let body;
    try {
      body = await backend.GetMessage(account, folder, uid);
    } catch (e) {
      status.fail(e);
      return;
    }
    const attachments = await messageAttachments(account, folder, uid, body.attachments ?? []);
    // Opened twice while the first fetch was under way: one tab.
    const meanwhile = this.tabs.find((x) => x.accountId === account && x.draftUid === uid);
    if (meanwhile) {
      void this.show(meanwhile.tid);
      return;
    }
    const tab = makeTab(this.newTid(), {
      accountId: account,
      to: body.meta.to,
      cc: body.cc,
      subject: body.meta.subject,
      html: body.html || `<pre>${escapeHTML(body.text ?? '')}</pre>`,
      attachments,
      draftUid: uid,
      sigApplied: true,
      sigBase: '',
    });
    this.tabs.push(tab);
    this.saveList();
    void this.show(tab.tid);
  }

  /** The tabs saved by an earlier run; the mail tab stays in front. */
  async restore(): Promise<void> {
    try {
      const tabs = parseTabs(await backend.GetComposeState());
      if (tabs.length > 0) this.tabs = tabs;
    } catch {
      /* nothing restored */
    }
  }

  // ---- showing ----

  /** Makes a tab (or the mail tab) the active one; a compose tab's form starts afresh. */
  async show(tid: string): Promise<void> {
    if (tid === this.active && this.form.tid === tid) return;
    clearTimeout(this.suggestTimer ?? undefined);
    const tab = this.tab(tid);
    if (!tab) {
      this.active = MAIL_TAB;
      this.form = new Form();
      return;
    }
    const form = new Form();
    form.tid = tid;
    form.showCopies = !!(tab.cc.trim() || tab.bcc.trim());
    this.form = form;
    this.active = tid;
    // Who the user wrote to and heard from, with the address book; the book alone if that fails.
    backend
      .SuggestAddresses()
      .catch(() => backend.ListContacts())
      .then(
        (list) => {
          form.contacts = list ?? [];
          // Typed before they came: the field's suggestions follow now.
          if (form.asked && this.form === form) this.suggest(form.asked.field, form.asked.value);
        },
        () => {},
      );
    if (!tab.sigApplied) await this.applySignature(tab, form);
    form.ready = true;
  }

  private async applySignature(tab: ComposeTab, form: Form): Promise<void> {
    tab.sigApplied = true;
    tab.sigBase = tab.html;
    const base = tab.html;
    const sig = await this.signature(tab.accountId);
    // Typed into meanwhile: the body is the user's now.
    if (tab.html !== base) return;
    tab.html = withSignature(base, sig);
    if (this.form === form) form.autoBody = tab.html;
    this.saveListSoon();
  }

  private async signature(account: string): Promise<string> {
    try {
      return signatureHTML(await backend.GetSignature(account));
    } catch {
      return '';
    }
  }

  // ---- changes ----

  /** Something in the tab changed: touched, list saved soon, draft saved after a quiet time. */
  changed(tab: ComposeTab): void {
    tab.touched = true;
    this.saveListSoon();
    this.armDraft(tab);
  }

  setField(tab: ComposeTab, field: 'to' | 'cc' | 'bcc' | 'subject' | 'html', value: string): void {
    if (tab[field] === value) return;
    tab[field] = value;
    this.changed(tab);
  }

  /** A new sender; the signature follows it while the body is still the automatic one. */
  async setAccount(tab: ComposeTab, account: string): Promise<void> {
    if (tab.accountId === account) return;
    tab.accountId = account;
    this.changed(tab);
    const form = this.form;
    const sig = await this.signature(account);
    if (this.form !== form || form.autoBody === null || tab.html !== form.autoBody) return;
    tab.html = withSignature(tab.sigBase ?? '', sig);
    form.autoBody = tab.html;
    this.changed(tab);
  }

  async attach(tab: ComposeTab, files: File[]): Promise<void> {
    const read = await readAttachments(files);
    if (read.length === 0) return;
    tab.attachments.push(...read);
    this.changed(tab);
  }

  removeAttachment(tab: ComposeTab, index: number): void {
    tab.attachments.splice(index, 1);
    this.changed(tab);
  }

  toggleCopies(): void {
    this.form.showCopies = !this.form.showCopies;
  }

  // ---- suggestions ----

  suggest(field: AddressField, value: string): void {
    clearTimeout(this.suggestTimer ?? undefined);
    this.form.asked = { field, value };
    const list = suggestions(this.form.contacts, value);
    this.form.suggestField = list.length ? field : '';
    this.form.suggestions = list;
    this.form.highlight = 0;
  }

  closeSuggestions(): void {
    clearTimeout(this.suggestTimer ?? undefined);
    this.form.asked = null;
    this.form.suggestField = '';
    this.form.suggestions = [];
  }

  /** Leaving a field: late enough for a click on a suggestion to count. */
  closeSuggestionsSoon(): void {
    clearTimeout(this.suggestTimer ?? undefined);
    this.suggestTimer = setTimeout(() => this.closeSuggestions(), SUGGEST_CLOSE_MS);
  }

  moveHighlight(delta: 1 | -1): void {
    this.form.highlight = moveHighlight(this.form.highlight, delta, this.form.suggestions.length);
  }

  pick(tab: ComposeTab, field: AddressField, index = this.form.highlight): void {
    const c = this.form.suggestions[index];
    if (!c) return;
    this.closeSuggestions();
    this.setField(tab, field, pickInto(tab[field], c));
  }

  // ---- saving ----

  private newTid(): string {
    return makeTid(Date.now(), ++this.counter);
  }

  /** Saves the list now (structural changes). */
  saveList(): void {
    if (this.listTimer) clearTimeout(this.listTimer);
    this.listTimer = null;
    backend.SetComposeState(serialiseTabs(this.tabs)).catch(() => {});
  }

  /** Saves a list save that is still waiting for its quiet time (the page is going away). */
  flushList(): void {
    if (this.listTimer) this.saveList();
  }

  /** Saves the list after a short quiet time (typing). */
  saveListSoon(): void {
    if (this.listTimer) clearTimeout(this.listTimer);
    this.listTimer = setTimeout(() => this.saveList(), LIST_SAVE_MS);
  }

  private armDraft(tab: ComposeTab): void {
    this.cancelDraft(tab.tid);
    this.draftTimers.set(tab.tid, setTimeout(() => void this.saveDraft(tab), DRAFT_QUIET_MS));
  }

  private cancelDraft(tid: string): void {
    const timer = this.draftTimers.get(tid);
    if (timer) clearTimeout(timer);
    this.draftTimers.delete(tid);
  }

  /** Saves the tab's draft after any save of it that is under way; resolves when done. */
  saveDraft(tab: ComposeTab): Promise<void> {
    this.cancelDraft(tab.tid);
    const next = (this.saves.get(tab.tid) ?? Promise.resolve()).then(() => this.saveDraftNow(tab));
    this.saves.set(tab.tid, next);
    void next.finally(() => {
      if (this.saves.get(tab.tid) === next) this.saves.delete(tab.tid);
    });
    return next;
  }

  private async saveDraftNow(tab: ComposeTab): Promise<void> {
    if (this.ended.has(tab.tid) || !tab.touched || !hasContent(tab)) return;
    let uid: number;
    try {
      uid = await backend.SaveDraft(toMessage(tab), tab.draftUid);
    } catch (e) {
      // Shown until a later save succeeds; the next change arms that save.
      if (this.tab(tab.tid)) this.notes[tab.tid] = { error: errorText(e) };
      return;
    }
    if (!uid) return;
    if (this.ended.has(tab.tid)) {
      backend.DeleteDraft(tab.accountId, uid).catch(() => {});
      return;
    }
    tab.draftUid = uid;
    if (this.tab(tab.tid)) {
      this.notes[tab.tid] = { savedAt: Date.now() };
      this.saveListSoon();
    }
  }

  // ---- leaving ----

  private remove(tab: ComposeTab): void {
    this.cancelDraft(tab.tid);
    this.tabs = this.tabs.filter((x) => x.tid !== tab.tid);
    delete this.sending[tab.tid];
    delete this.notes[tab.tid];
    if (this.active === tab.tid) {
      this.active = MAIL_TAB;
      this.form = new Form();
    }
    this.saveList();
  }

  /** "✕": the tab goes; what was typed is kept as a draft. */
  close(tab: ComposeTab): Promise<void> {
    const keep = tab.touched && hasContent(tab);
    if (!keep) this.ended.add(tab.tid);
    this.remove(tab);
    return keep ? this.saveDraft(tab) : Promise.resolve();
  }

  /** Discard as the button asks it: a tab with content is discarded only once confirmed. */
  askDiscard(tab: ComposeTab): void {
    if (hasContent(tab)) this.form.confirmDiscard = true;
    else this.discard(tab);
  }

  keepWriting(): void {
    this.form.confirmDiscard = false;
  }

  discard(tab: ComposeTab): void {
    this.ended.add(tab.tid);
    this.remove(tab);
    if (tab.draftUid) backend.DeleteDraft(tab.accountId, tab.draftUid).catch(() => {});
  }

  async send(tab: ComposeTab): Promise<void> {
    if (this.sending[tab.tid]) return;
    const form = this.form;
    form.error = '';
    if (!tab.to.trim()) {
      form.error = t('compose.needRecipient');
      return;
    }
    this.sending[tab.tid] = true;
    try {
      await backend.SendMessage(toMessage(tab, form.tid === tab.tid && form.showCopies));
    } catch (e) {
      if (this.form === form) form.error = t('compose.sendFailed') + errorText(e);
      return;
    } finally {
      delete this.sending[tab.tid];
    }
    this.ended.add(tab.tid);
    this.remove(tab);
    if (tab.draftUid) backend.DeleteDraft(tab.accountId, tab.draftUid).catch(() => {});
    const sent = t('status.sent');
    status.text = sent;
    setTimeout(() => {
      if (status.text === sent) status.text = '';
    }, SENT_SHOWN_MS);
    this.on.sent(tab.accountId);
  }
}

export const compose = new Compose();
