// The conversation view: the current folder's conversations from the core, paged as the list
// scrolls, and the conversation open in the reader (its messages oldest first, across folders).
import { backend } from '../core/bridge';
import type { ConversationHead, MessageMeta } from '../core/types';
import { status } from '../shell/status.svelte';
import { mail } from './mail.svelte';
import { pickOpen } from '../util/threads';

export const CONV_PAGE = 100;

const keyOf = (m: MessageMeta) => `${m.folder}|${m.uid}`;

class ConversationView {
  heads = $state.raw<ConversationHead[]>([]);
  total = $state(0);
  loading = $state(false);
  /** The open conversation's messages, oldest first (null: none open). */
  messages = $state.raw<MessageMeta[] | null>(null);
  /** Which head the open conversation came from (its latest message's folder and UID). */
  openKey = $state('');
  /** The head the keyboard is on. */
  cursor = $state(-1);
  private gen = 0;
  private where = '';
  private fetchingMore = false;

  /** Reads the first pages again (as many rows as were shown), for the current folder. */
  async reload(): Promise<void> {
    const gen = ++this.gen;
    const { account, folder } = mail;
    const where = account + '\n' + folder;
    if (!account || !folder) return;
    if (where !== this.where) {
      this.where = where;
      this.heads = [];
      this.total = 0;
      this.cursor = -1;
      this.messages = null;
      this.openKey = '';
    }
    this.loading = true;
    try {
      const page = await backend.ListConversations(account, folder, 0, Math.max(CONV_PAGE, this.heads.length));
      if (gen !== this.gen) return;
      this.heads = page.items ?? [];
      this.total = page.total;
      if (this.cursor >= this.heads.length) this.cursor = this.heads.length - 1;
    } catch (e) {
      if (gen === this.gen) status.fail(e);
    } finally {
      if (gen === this.gen) this.loading = false;
    }
  }

  /** The next page, when the list is scrolled near its end. */
  async more(): Promise<void> {
    if (this.fetchingMore || this.heads.length >= this.total) return;
    const gen = this.gen;
    const { account, folder } = mail;
    this.fetchingMore = true;
    try {
      const page = await backend.ListConversations(account, folder, this.heads.length, CONV_PAGE);
      if (gen !== this.gen) return;
      const seen = new Set(this.heads.map((h) => keyOf(h.latest)));
      this.heads = [...this.heads, ...(page.items ?? []).filter((h) => !seen.has(keyOf(h.latest)))];
      this.total = page.total;
    } catch (e) {
      status.fail(e);
    } finally {
      this.fetchingMore = false;
    }
  }

  /** Opens a conversation in the reader: its newest unread message open (else its newest). */
  async open(head: ConversationHead, index = this.heads.indexOf(head)): Promise<void> {
    const account = mail.account;
    this.cursor = index;
    this.openKey = keyOf(head.latest);
    let list: MessageMeta[] = [head.latest];
    if (head.count > 1) {
      try {
        list = (await backend.GetConversation(account, head.latest.folder, head.latest.uid)) ?? [head.latest];
      } catch (e) {
        status.fail(e);
      }
    }
    if (this.openKey !== keyOf(head.latest) || mail.account !== account) return;
    this.messages = list;
    const m = pickOpen(list) ?? head.latest;
    await this.show(m);
  }

  /** One message of the open conversation unfolded in the reader (the others collapse). */
  async show(m: MessageMeta): Promise<void> {
    const wasUnread = !m.seen;
    await mail.open(m.folder, m.uid, undefined, true);
    if (wasUnread) this.patch([m], { seen: true });
  }

  /** Moves the cursor by one head (0: stays, on the first when none) and opens that conversation. */
  async step(by: 1 | 0 | -1): Promise<void> {
    if (this.heads.length === 0) return;
    const from = this.cursor >= 0 ? this.cursor : by > 0 ? -1 : by < 0 ? this.heads.length : 0;
    const to = Math.min(this.heads.length - 1, Math.max(0, from + by));
    if (to === this.cursor && this.messages && mail.body) return;
    if (to >= this.heads.length - 5) void this.more();
    await this.open(this.heads[to], to);
  }

  async markRead(): Promise<void> {
    const unread = (this.messages ?? []).filter((m) => !m.seen);
    if (unread.length === 0) return;
    this.patch(unread, { seen: true });
    await mail.markMany(unread, { seen: true });
    await this.reload();
  }

  async deleteAll(): Promise<void> {
    const list = this.messages ?? [];
    if (list.length === 0) return;
    this.messages = null;
    this.openKey = '';
    mail.closeReader();
    await mail.deleteMany(list);
    await this.reload();
  }

  close(): void {
    this.messages = null;
    this.openKey = '';
  }

  private patch(list: MessageMeta[], change: Partial<MessageMeta>): void {
    const keys = new Set(list.map(keyOf));
    if (this.messages) this.messages = this.messages.map((m) => (keys.has(keyOf(m)) ? { ...m, ...change } : m));
    const unreadNow = this.messages ? this.messages.filter((m) => !m.seen).length : null;
    this.heads = this.heads.map((h) => {
      const isOpen = keyOf(h.latest) === this.openKey;
      const hit = keys.has(keyOf(h.latest));
      if (!hit && !isOpen) return h;
      return { ...h, latest: hit ? { ...h.latest, ...change } : h.latest, unread: isOpen && unreadNow !== null ? unreadNow : h.unread };
    });
  }
}

export const conversations = new ConversationView();
