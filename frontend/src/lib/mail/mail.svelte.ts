// The mail view's state: accounts and folders, the loaded window of the current folder's list,
// selection, the open message, search. Late answers are dropped through two generation counters:
// `listGen` for loads, refreshes and window fetches, `selGen` for account and folder changes.
import { backend, errorText } from '../core/bridge';
import { getJSON, getText, isPlainObject, isStringArray, K, removeText, setJSON, setText } from '../core/prefs';
import type { Account, Folder, MessageBody, MessageMeta, MessagePage, SearchHit, SearchPage, ServerHits } from '../core/types';
import { t, tn } from '../i18n/i18n.svelte';
import { undo } from './undo.svelte';
import type { ComposePreset } from '../compose/tabs';
import { appearance } from '../shell/appearance.svelte';
import { status } from '../shell/status.svelte';
import { advArgs, defaultAdvForm, type AdvForm } from '../util/advsearch';
import { isInside, pickInbox } from '../util/folders';
import { folderLabel } from '../util/folderLabel';
import { drawnRange, PAGE, refreshSpan, scrollTarget, visibleRange, windowFetch } from '../util/virtual';
import { reuseItems, samePrefix } from '../util/reuse';

export const INITIAL_LOAD = 600;
export const LIST_MIN = 260;
export const LIST_MAX = 700;
export const LIST_DEFAULT = 380;

/** How long the box waits after the last key before it searches. */
export const SEARCH_DELAY = 150;

/** Search results asked of the core at a time. */
export const SEARCH_PAGE = 200;
/** The most results the core gives in one answer (a refresh of many loaded pages asks again). */
const SEARCH_CHUNK = 1000;

export type SearchSort = 'date' | 'relevance';

/** Newest first, or as the index ranked them (by score; the index's order among equals). */
export function sortHits(hits: readonly SearchHit[], sort: SearchSort): SearchHit[] {
  const list = hits.map((h, i) => ({ h, i, t: Date.parse(h.meta.date) || 0 }));
  if (sort === 'date') list.sort((a, b) => b.t - a.t || a.i - b.i);
  else list.sort((a, b) => b.h.score - a.h.score || a.i - b.i);
  return list.map((x) => x.h);
}

export const msgKey = (account: string, folder: string, uid: number) => `${account}|${folder}|${uid}`;
const rowKey = (m: MessageMeta) => msgKey(m.accountId, m.folder, m.uid);
const folderKey = (f: Folder) => f.name;

/** The lists of all accounts at once, at the top of the folder tree. */
export type UnifiedKind = 'inboxes' | 'unread' | 'flagged';
export const UNIFIED_KINDS: readonly UnifiedKind[] = ['inboxes', 'unread', 'flagged'];

/** Messages grouped by the folder they live in, in the order first met. */
export function byFolder(metas: readonly MessageMeta[], fallbackAccount: string): { account: string; folder: string; metas: MessageMeta[] }[] {
  const out = new Map<string, { account: string; folder: string; metas: MessageMeta[] }>();
  for (const m of metas) {
    const account = m.accountId || fallbackAccount;
    const k = `${account}|${m.folder}`;
    const g = out.get(k) ?? { account, folder: m.folder, metas: [] };
    g.metas.push(m);
    out.set(k, g);
  }
  return [...out.values()];
}

function isMetaArray(v: unknown): boolean {
  return Array.isArray(v) && v.every((m) => isPlainObject(m) && typeof (m as MessageMeta).uid === 'number');
}

function clampWidth(w: number): number {
  return Math.min(LIST_MAX, Math.max(LIST_MIN, Number.isFinite(w) ? Math.round(w) : LIST_DEFAULT));
}

/**
 * What the mail view tells the rest of the page. It imports none of the other state modules: the
 * shell wires these at start (no-ops until then, and in tests of this module alone).
 */
export interface MailEvents {
  /** The current account's stored figures may have changed. */
  statsChanged(): void;
  /** Another account became current. */
  accountSwitched(account: string): void;
  /** A message of a Drafts folder was opened: it continues as a compose tab. */
  draftOpened(account: string, folder: string, uid: number): Promise<void>;
  /** The user asked for a new message. */
  composeAsked(preset: ComposePreset): void;
  /** A delete that can't be undone (inside the Trash) waits for the user's yes. */
  askDeleteForGood(messages: MessageMeta[]): void;
}

/** Rows taken out of the view, with where they were. */
export interface TakenRows {
  account: string;
  folder: string;
  inResults: boolean;
  /** The list they were taken from (a folder's, or one of all accounts). */
  view?: string;
  rows: { at: number; meta: MessageMeta; hit?: SearchHit }[];
}

class MailView {
  on: MailEvents = {
    statsChanged: () => {},
    accountSwitched: () => {},
    draftOpened: async () => {},
    composeAsked: () => {},
    askDeleteForGood: () => {},
  };

  accounts = $state<Account[]>([]);
  account = $state('');
  folder = $state('');
  /** Set while the list is one of all accounts; `account` and `folder` then follow the open message. */
  unified = $state<UnifiedKind | ''>('');
  folders = $state<Record<string, Folder[]>>({});
  expanded = $state<Record<string, boolean>>({});
  collapsed = $state<Record<string, boolean>>(getJSON(K.folderCollapsed, {}, isPlainObject));

  offset = $state(0);
  rows = $state.raw<MessageMeta[]>([]);
  total = $state(0);
  listLoading = $state(false);
  listGen = 0;
  selGen = 0;
  first = $state(0);
  last = $state(40);
  private fetching = false;
  /** The offsets [from, to) of loaded rows read since the list last changed; the other loaded
   *  rows are shown until the view reaches them, and read again then. */
  private fresh = { from: 0, to: 0 };
  private rereading = false;
  /** Set by the list component: scrolls the list (top in pixels, smooth or not). */
  scrollTo: (top: number, smooth?: boolean) => void = () => {};
  viewHeight = 700;
  scrollTop = 0;

  selectedUid = $state(0);
  body = $state.raw<MessageBody | null>(null);
  loading = $state(false);
  selection = $state<Set<number>>(new Set());
  anchor = -1;
  lastOffset = -1;

  threadView = $state(getText(K.threadView) === '1');
  expandedThreads = $state<Record<string, boolean>>({});

  searchText = $state('');
  results = $state.raw<SearchHit[] | null>(null);
  /** The account and folder the shown results were searched in ('' for all). */
  searchScope = $state({ account: '', folder: '' });
  searchSort = $state<SearchSort>(getText(K.searchSort) === 'relevance' ? 'relevance' : 'date');
  private searchGen = 0;
  private typeTimer: ReturnType<typeof setTimeout> | undefined;
  /** The results shown came from the box (not the advanced form). */
  private boxSearch = false;
  /** How many the index matched in all (the results hold the first pages of them). */
  resultsTotal = $state(0);
  /** Where the next page of results starts; -1 when every one is loaded. */
  resultsNext = $state(-1);
  private moreLoading = false;
  /** Moves whenever the shown results change here (a page added, rows taken out or put back), so
   *  that a refresh answered from before such a change is not shown. */
  private resultsGen = 0;
  private refreshing = false;
  private refreshAgain = false;
  /** The arguments of SearchPage that gave the shown results, for their next pages. */
  private searchArgs: [string, string, string, string, number, number] | null = null;
  /** Messages of the searched folder that only the server has, once asked for; null when not. */
  serverHits = $state.raw<ServerHits | null>(null);
  serverSearching = $state(false);
  /** The search index's state when the results came: "checking", "rebuilding" or "". */
  indexState = $state('');
  advOpen = $state(false);
  adv = $state<AdvForm>(defaultAdvForm());
  pinned = $state<string[]>(getJSON(K.pinned, [], isStringArray));
  dragKey = $state('');
  listWidth = $state(clampWidth(Number(getText(K.listWidth) ?? LIST_DEFAULT)));

  get searchShown(): boolean {
    return this.results !== null;
  }

  currentAccount(): Account | undefined {
    return this.accounts.find((a) => a.id === this.account);
  }

  accountById(id: string): Account | undefined {
    return this.accounts.find((a) => a.id === id);
  }

  folderOf(account: string, name: string): Folder | undefined {
    return this.folders[account]?.find((f) => f.name === name);
  }

  /** What the list shows: one folder, or one list of all accounts. */
  viewKey(): string {
    return this.unified ? `*|${this.unified}` : `${this.account}|${this.folder}`;
  }

  private listRange(offset: number, count: number): Promise<MessagePage> {
    return this.unified ? backend.ListUnifiedRange(this.unified, offset, count) : backend.ListMessagesRange(this.account, this.folder, offset, count);
  }

  private listCount(): Promise<number> {
    return this.unified ? backend.UnifiedCount(this.unified) : backend.FolderCount(this.account, this.folder);
  }

  private cacheKeys(): [string, string] {
    return this.unified ? [K.msgs('*', this.unified), K.count('*', this.unified)] : [K.msgs(this.account, this.folder), K.count(this.account, this.folder)];
  }

  /** The unread messages a list of all accounts holds, from the folders' own counts (none for the flagged one). */
  unifiedUnread(kind: UnifiedKind): number {
    if (kind === 'flagged') return 0;
    let n = 0;
    for (const a of this.accounts) {
      const list = this.folders[a.id] ?? [];
      if (kind === 'inboxes') n += list.find((f) => f.name === pickInbox(list))?.unread ?? 0;
      else for (const f of list) if (f.special !== 'trash' && f.special !== 'junk' && !f.noSelect) n += f.unread;
    }
    return n;
  }

  /** Opens a list of all accounts; the inboxes are synchronised first when online. */
  async selectUnified(kind: UnifiedKind): Promise<void> {
    if (this.unified === kind && !this.searchShown) return;
    const gen = ++this.selGen;
    this.unified = kind;
    this.closeSearch(false);
    this.closeReader();
    this.showCached();
    void this.loadList();
    if (status.offline || kind !== 'inboxes') return;
    for (const a of this.accounts) {
      const inbox = pickInbox(this.folders[a.id] ?? []);
      if (!inbox) continue;
      try {
        await backend.SyncFolder(a.id, inbox);
      } catch (e) {
        if (gen === this.selGen) status.fail(e);
      }
      if (gen !== this.selGen) return;
      await this.refreshList();
      await this.loadFolders(a.id);
    }
    this.on.statsChanged();
  }

  // ---- accounts and folders ----

  async loadAccounts(): Promise<void> {
    let list: Account[];
    try {
      list = (await backend.ListAccounts()) ?? [];
    } catch (e) {
      status.fail(e);
      return;
    }
    this.accounts = list;
    if (list.length === 0) return;
    if (!this.account) {
      const first = list[0];
      this.account = first.id;
      this.expanded[first.id] = true;
      await this.loadFolders(first.id);
      this.folder = pickInbox(this.folders[first.id] ?? []);
      this.showCached();
    }
    await Promise.all(list.filter((a) => a.id !== this.account).map((a) => this.loadFolders(a.id)));
    this.on.statsChanged();
    await this.loadList();
  }

  async loadFolders(account: string): Promise<void> {
    try {
      const fresh = (await backend.ListFolders(account)) ?? [];
      // Unchanged folders stay the objects shown: the tree redraws only the counts that moved.
      const shown = this.folders[account];
      const next = shown ? reuseItems(shown, fresh, folderKey) : fresh;
      if (next !== shown) this.folders[account] = next;
    } catch {
      /* keep what is shown */
    }
  }

  async switchAccount(id: string): Promise<void> {
    const gen = ++this.selGen;
    this.account = id;
    this.unified = '';
    this.expanded[id] = true;
    this.closeSearch(false);
    this.closeReader();
    await this.loadFolders(id);
    if (gen !== this.selGen) return;
    this.folder = pickInbox(this.folders[id] ?? []);
    this.showCached();
    void this.loadList();
    this.on.statsChanged();
    this.on.accountSwitched(id);
  }

  /** Account row click: another account switches, the current one folds or unfolds. */
  clickAccount(id: string): void {
    if (id === this.account) this.expanded[id] = !this.expanded[id];
    else void this.switchAccount(id);
  }

  async openInbox(account: string): Promise<void> {
    if (account !== this.account) await this.switchAccount(account);
    else await this.selectFolder(account, pickInbox(this.folders[account] ?? []));
  }

  async selectFolder(account: string, folder: string): Promise<void> {
    if (account === this.account && folder === this.folder && !this.searchShown && !this.unified) return;
    const gen = ++this.selGen;
    this.account = account;
    this.folder = folder;
    this.unified = '';
    this.closeSearch(false);
    this.closeReader();
    this.showCached();
    void this.loadList();
    this.on.statsChanged();
    if (status.offline) return;
    status.syncing = true;
    status.text = t('footer.syncing', { folder: folderLabel(this.folderOf(account, folder), folder) });
    try {
      await backend.SyncFolder(account, folder);
      if (gen === this.selGen) {
        await this.refreshList();
        await this.loadFolders(account);
        this.on.statsChanged();
      }
    } catch (e) {
      if (gen === this.selGen) status.text = errorText(e);
      return;
    } finally {
      if (gen === this.selGen) status.syncing = false;
    }
    if (gen === this.selGen) status.text = '';
  }

  toggleCollapsed(account: string, folder: string): void {
    const key = `${account}:${folder}`;
    if (this.collapsed[key]) delete this.collapsed[key];
    else this.collapsed[key] = true;
    setJSON(K.folderCollapsed, this.collapsed);
  }

  // ---- the list ----

  showCached(): void {
    const [rowsKey, countKey] = this.cacheKeys();
    const rows = this.unstored.get(rowsKey) ?? getJSON<MessageMeta[]>(rowsKey, [], isMetaArray);
    const count = Number(getText(countKey) ?? 0);
    this.rows = rows;
    this.cachedTop = rows;
    this.fresh = { from: 0, to: 0 };
    this.offset = 0;
    this.total = Math.max(rows.length, Number.isFinite(count) ? count : 0);
    this.resetScroll();
  }

  private resetScroll(): void {
    this.scrollTop = 0;
    this.scrollTo(0);
    this.first = 0;
    this.last = 40;
  }

  /** The rows last stored for the list's first paint (the objects shown then). */
  private cachedTop: MessageMeta[] = [];

  /** Top rows of lists waiting to be stored, by storage key. */
  private unstored = new Map<string, MessageMeta[]>();

  private cache(rows: MessageMeta[], total: number): void {
    const [rowsKey, countKey] = this.cacheKeys();
    this.cachedTop = rows.slice(0, PAGE);
    setText(countKey, String(total));
    // Storing the rows is a large synchronous write: it runs in a task of its own, after the
    // rows are drawn, and only the last rows asked for a list are written.
    if (this.unstored.size === 0) setTimeout(() => this.storeRows(), 0);
    this.unstored.set(rowsKey, this.cachedTop);
  }

  private storeRows(): void {
    for (const [key, rows] of this.unstored) setJSON(key, rows);
    this.unstored.clear();
  }

  async loadList(): Promise<void> {
    const gen = ++this.listGen;
    const view = this.viewKey();
    this.clearSelection();
    this.listLoading = true;
    try {
      const page = await this.listRange(0, INITIAL_LOAD);
      if (gen !== this.listGen || view !== this.viewKey()) return;
      const items = page.items ?? [];
      this.rows = items;
      this.offset = 0;
      this.fresh = { from: 0, to: items.length };
      this.total = page.total < 0 ? items.length : page.total;
      this.cache(items, this.total);
      this.resetScroll();
      // Past its top rows the list reads each folder's key list once: reading them now, while the
      // user looks at the first rows, keeps the first scroll down smooth.
      if (this.unified && this.total > items.length) void backend.ListUnifiedRange(this.unified, this.total - 1, 1).catch(() => {});
    } catch {
      if (gen !== this.listGen) return;
      this.rows = [];
      this.total = 0;
    } finally {
      if (gen === this.listGen) this.listLoading = false;
    }
    void this.checkWindow();
  }

  /** A message shown in the reader counts as read, here at once and in the core behind. */
  private markOpened(acc: string, folder: string, uid: number, body: MessageBody): void {
    if (body.meta.seen) return;
    this.setSeenLocally(acc, folder, uid, true);
    backend.MarkSeen(acc, folder, uid, true).then(() => this.loadFolders(acc), () => {});
  }

  async refreshList(): Promise<void> {
    if (this.searchShown || (!this.account && !this.unified)) return;
    const gen = this.listGen;
    const view = this.viewKey();
    const countKey = this.cacheKeys()[1];
    const patched = this.patchGen;
    const stale = () => gen !== this.listGen || view !== this.viewKey();
    try {
      const count = await this.listCount();
      if (stale()) return;
      if (count !== this.total) setText(countKey, String(count));
      this.total = count;
      const offset = this.offset;
      // Only the rows around the view are read (the answer's size is what the page pays for);
      // the rest of the window is read again when the view reaches it.
      const span = refreshSpan(this.first, this.last, offset, this.rows.length);
      const page = await this.listRange(span.offset, span.count);
      if (stale()) return;
      if (patched !== this.patchGen) {
        void this.refreshList();
        return;
      }
      const items = (page.items ?? []).map((m) => {
        const mark = this.pendingMarks.get(MailView.markKey(m.accountId || this.account, m.folder, m.uid));
        return mark ? { ...m, ...mark } : m;
      });
      if (this.total === 0) {
        this.rows = [];
        this.offset = 0;
        this.fresh = { from: 0, to: 0 };
      } else if (items.length > 0) {
        // The window moved meanwhile: it was read just now.
        if (offset !== this.offset) return;
        // Rows as shown stay the same objects: only the rows that changed are drawn again.
        const at = span.offset - offset;
        const was = this.rows.slice(at, at + span.count);
        const part = reuseItems(was, items, rowKey);
        if (part !== was) {
          // A shorter answer than asked: the list ends there.
          const after = items.length < span.count ? [] : this.rows.slice(at + span.count);
          this.rows = at === 0 && after.length === 0 ? part : [...this.rows.slice(0, at), ...part, ...after];
        }
        this.fresh = { from: span.offset, to: span.offset + items.length };
        // The stored copy is rewritten only when its rows changed (a large synchronous write).
        if (offset === 0 && !samePrefix(this.rows, this.cachedTop, PAGE)) this.cache(this.rows, count);
      }
    } catch {
      /* the rows already shown stay */
    }
  }

  /** Scroll position changed: recompute the visible rows and fetch another window when needed. */
  onScroll(scrollTop: number, viewHeight: number): void {
    this.scrollTop = scrollTop;
    this.viewHeight = viewHeight;
    const r = visibleRange(scrollTop, viewHeight, appearance.rowHeight);
    this.first = r.first;
    this.last = r.last;
    void this.checkWindow();
  }

  onResize(viewHeight: number): void {
    this.viewHeight = viewHeight;
    const r = visibleRange(this.scrollTop, viewHeight, appearance.rowHeight);
    this.first = r.first;
    this.last = r.last;
  }

  async checkWindow(): Promise<void> {
    if (this.fetching || this.threaded || this.searchShown || this.total === 0) return;
    const want = windowFetch(this.first, this.last, this.total, this.offset, this.rows.length);
    if (!want) return this.rereadDrawn();
    const gen = this.listGen;
    const view = this.viewKey();
    this.fetching = true;
    let moved = false;
    try {
      const page = await this.listRange(want.offset, want.count);
      if (gen !== this.listGen || view !== this.viewKey()) return;
      const items = page.items ?? [];
      moved = want.offset !== this.offset || items.length !== this.rows.length;
      this.rows = reuseItems(this.rows, items, rowKey);
      this.offset = want.offset;
      this.fresh = { from: want.offset, to: want.offset + items.length };
      if (page.total >= 0) this.total = page.total;
    } catch {
      return;
    } finally {
      this.fetching = false;
    }
    if (moved) void this.checkWindow();
  }

  /** Drawn rows not read since the list last changed are read again (with those around them). */
  private async rereadDrawn(): Promise<void> {
    const d = drawnRange(this.first, this.last, this.total);
    if (this.rereading || d.to <= d.from || (d.from >= this.fresh.from && d.to <= this.fresh.to)) return;
    this.rereading = true;
    try {
      await this.refreshList();
    } finally {
      this.rereading = false;
    }
  }

  /** A loaded row read since the list last changed (what actions may rely on). */
  private freshRowAt(offset: number): MessageMeta | undefined {
    return offset >= this.fresh.from && offset < this.fresh.to ? this.rowAt(offset) : undefined;
  }

  rowAt(offset: number): MessageMeta | undefined {
    const i = offset - this.offset;
    return i >= 0 && i < this.rows.length ? this.rows[i] : undefined;
  }

  /** Conversations are an account's own: the lists of all accounts show single messages. */
  get threaded(): boolean {
    return this.threadView && !this.unified;
  }

  setThreadView(on: boolean): void {
    if (this.threadView === on) return;
    this.threadView = on;
    setText(K.threadView, on ? '1' : '0');
    if (!this.searchShown) void this.loadList();
  }

  setListWidth(w: number, store = false): void {
    this.listWidth = clampWidth(w);
    if (store) setText(K.listWidth, String(this.listWidth));
  }

  togglePin(m: MessageMeta): void {
    const key = msgKey(m.accountId || this.account, m.folder, m.uid);
    this.pinned = this.pinned.includes(key) ? this.pinned.filter((k) => k !== key) : [...this.pinned, key];
    setJSON(K.pinned, this.pinned);
  }

  isPinned(m: MessageMeta): boolean {
    return this.pinned.includes(msgKey(m.accountId || this.account, m.folder, m.uid));
  }

  // ---- selection and opening ----

  clearSelection(): void {
    this.selection = new Set();
    this.anchor = -1;
    this.lastOffset = -1;
  }

  clickRow(offset: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): void {
    if (e.shiftKey) {
      if (this.anchor < 0) this.anchor = this.lastOffset >= 0 ? this.lastOffset : offset;
      this.selectSpan(this.anchor, offset);
      this.lastOffset = offset;
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      const s = new Set(this.selection);
      if (s.has(offset)) s.delete(offset);
      else s.add(offset);
      this.selection = s;
      this.anchor = offset;
      this.lastOffset = offset;
      return;
    }
    this.selection = new Set();
    this.anchor = offset;
    this.lastOffset = offset;
    const m = this.rowAt(offset);
    if (m) void this.open(m.folder, m.uid, m.accountId || undefined);
  }

  private selectSpan(a: number, b: number): void {
    const s = new Set<number>();
    const lo = Math.max(0, Math.min(a, b));
    const hi = Math.min(this.total - 1, Math.max(a, b));
    for (let i = lo; i <= hi; i++) s.add(i);
    this.selection = s;
  }

  /** keepFolder: the list stays on its folder (a message of a conversation that lives elsewhere). */
  async open(folder: string, uid: number, account?: string, keepFolder = false): Promise<void> {
    if (account && account !== this.account) {
      this.account = account;
      if (!this.unified) this.expanded[account] = true;
    }
    const acc = this.account;
    if (this.folderOf(acc, folder)?.special === 'drafts') {
      await this.on.draftOpened(acc, folder, uid);
      return;
    }
    this.selectedUid = uid;
    if (!keepFolder) this.folder = folder;
    this.loading = true;
    try {
      const body = await backend.GetMessage(acc, folder, uid);
      if (this.selectedUid !== uid || this.account !== acc) return;
      this.body = body;
      this.markOpened(acc, folder, uid, body);
    } catch (e) {
      status.fail(e);
    } finally {
      if (this.selectedUid === uid) this.loading = false;
    }
  }

  /** Bumped by every local change of a row and again once the core has it: a list refresh
   * that ran across one may carry the row as it was, so it is dropped and asked again. */
  private patchGen = 0;
  /** Marks on their way to the core, laid over the rows a refresh brings meanwhile. */
  private pendingMarks = new Map<string, Partial<MessageMeta>>();
  private static markKey = (account: string, folder: string, uid: number) => `${account}\u0001${folder}\u0001${uid}`;

  private patch(account: string, folder: string, uid: number, change: Partial<MessageMeta>): void {
    this.patchGen++;
    const hit = (m: MessageMeta) => m.uid === uid && m.folder === folder && (m.accountId || this.account) === account;
    if (this.rows.some(hit)) this.rows = this.rows.map((m) => (hit(m) ? { ...m, ...change } : m));
    if (this.results?.some((h) => hit(h.meta)))
      this.results = this.results.map((h) => (hit(h.meta) ? { ...h, meta: { ...h.meta, ...change } } : h));
    if (this.body && hit(this.body.meta)) this.body = { ...this.body, meta: { ...this.body.meta, ...change } };
  }


  async openByOffset(offset: number): Promise<void> {
    if (this.threaded || this.searchShown || offset < 0 || offset >= this.total) return;
    this.selection = new Set();
    this.anchor = offset;
    this.lastOffset = offset;
    let m = this.rowAt(offset);
    if (!m) {
      try {
        m = (await this.listRange(offset, 1)).items?.[0];
      } catch {
        return;
      }
      if (!m) return;
    }
    this.scrollIntoView(offset);
    await this.open(m.folder, m.uid, m.accountId || undefined);
  }

  /** Enter: the row the keyboard is on (or the first) opens. */
  async openCurrent(): Promise<void> {
    if (this.searchShown) {
      const h = this.results?.[0];
      if (h) await this.open(h.meta.folder, h.meta.uid, h.meta.accountId);
      return;
    }
    await this.openByOffset(this.lastOffset >= 0 ? this.lastOffset : 0);
  }

  /** j/k over search results. */
  async stepResults(delta: 1 | -1): Promise<void> {
    const list = this.results ?? [];
    if (list.length === 0) return;
    const b = this.body?.meta;
    const at = b ? list.findIndex((h) => h.meta.uid === b.uid && h.meta.folder === b.folder && (h.meta.accountId || this.account) === (b.accountId || this.account)) : -1;
    const next = list[at < 0 ? (delta > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, at + delta))];
    if (next && next !== list[at]) await this.open(next.meta.folder, next.meta.uid, next.meta.accountId);
  }

  scrollIntoView(offset: number): void {
    const top = scrollTarget(offset, this.scrollTop, this.viewHeight, appearance.rowHeight);
    if (top !== null) this.scrollTo(top);
  }

  selectedOffset(): number {
    const i = this.rows.findIndex((m) => m.uid === this.selectedUid && m.folder === this.folder && (m.accountId || this.account) === this.account);
    return i >= 0 ? this.offset + i : -1;
  }

  async step(delta: 1 | -1): Promise<void> {
    let from = this.body ? this.selectedOffset() : -1;
    if (from < 0) from = this.lastOffset;
    if (from < 0) return this.openByOffset(delta > 0 ? 0 : this.total - 1);
    return this.openByOffset(from + delta);
  }

  extendSelection(delta: 1 | -1): void {
    if (this.anchor < 0) {
      const sel = this.selectedOffset();
      this.anchor = this.lastOffset >= 0 ? this.lastOffset : sel >= 0 ? sel : 0;
    }
    const base = this.lastOffset >= 0 ? this.lastOffset : this.anchor;
    this.lastOffset = Math.min(this.total - 1, Math.max(0, base + delta));
    this.selectSpan(this.anchor, this.lastOffset);
    this.scrollIntoView(this.lastOffset);
  }

  closeReader(): void {
    this.body = null;
    this.selectedUid = 0;
    this.loading = false;
  }

  // ---- changes ----

  private hitOf(account: string, folder: string, uids: readonly number[]) {
    const set = new Set(uids);
    return (m: MessageMeta) => set.has(m.uid) && m.folder === folder && (m.accountId || this.account) === account;
  }

  private specialName(account: string, special: string): string {
    return this.folders[account]?.find((f) => f.special === special)?.name ?? '';
  }

  displayName(account: string, folder: string): string {
    return this.folderOf(account, folder)?.display || folder;
  }

  /**
   * Takes messages out of the view at once (after a delete, archive, move or drop): the list's and
   * the folder's counts go down together, and when the open message was among them the next one
   * opens (the one below, or above at the end). Gives back where the rows were, for an undo.
   */
  removeFromView(account: string, folder: string, uids: readonly number[]): TakenRows {
    const hit = this.hitOf(account, folder, uids);
    const wasOpen = !!this.body && hit(this.body.meta);
    const taken: TakenRows = { account, folder, rows: [], inResults: this.searchShown, view: this.viewKey() };
    let next: MessageMeta | undefined;
    if (this.searchShown) {
      const list = this.results ?? [];
      const openAt = wasOpen ? list.findIndex((h) => hit(h.meta)) : -1;
      list.forEach((h, i) => hit(h.meta) && taken.rows.push({ at: i, meta: h.meta, hit: h }));
      this.results = list.filter((h) => !hit(h.meta));
      ++this.resultsGen;
      // Gone from the index too: the count and where the next page starts move back with them.
      this.resultsTotal = Math.max(0, this.resultsTotal - taken.rows.length);
      if (this.resultsNext >= 0) this.resultsNext = Math.max(0, this.resultsNext - taken.rows.length);
      if (openAt >= 0) next = (this.results[openAt] ?? this.results[openAt - 1])?.meta;
      if (wasOpen) this.closeReader();
      if (next) void this.open(next.folder, next.uid, next.accountId || account);
    } else if (this.unified || (account === this.account && folder === this.folder)) {
      const openOffset = wasOpen ? this.selectedOffset() : -1;
      this.rows.forEach((m, i) => hit(m) && taken.rows.push({ at: this.offset + i, meta: m }));
      const before = taken.rows.filter((r) => r.at < openOffset).length;
      this.rows = this.rows.filter((m) => !hit(m));
      this.fresh = { from: 0, to: 0 };
      this.total = Math.max(0, this.total - uids.length);
      this.clearSelection();
      if (wasOpen) this.closeReader();
      if (openOffset >= 0 && this.total > 0) void this.openByOffset(Math.min(openOffset - before, this.total - 1));
    } else if (wasOpen) this.closeReader();
    const unread = taken.rows.filter((r) => !r.meta.seen).length;
    this.patchFolder(account, folder, -uids.length, -unread);
    void this.loadFolders(account);
    this.on.statsChanged();
    return taken;
  }

  private patchFolder(account: string, folder: string, total: number, unread: number): void {
    const list = this.folders[account];
    if (!list) return;
    this.folders[account] = list.map((f) =>
      f.name === folder ? { ...f, total: Math.max(0, f.total + total), unread: Math.max(0, f.unread + unread) } : f,
    );
  }

  /** Rows taken out come back at their places while the same view shows (the synchronisation that
   *  follows gives them their new UIDs). */
  private putBack(taken: TakenRows): void {
    if (taken.inResults) {
      if (!this.searchShown) return;
      const list = [...(this.results ?? [])];
      const back = taken.rows.filter((r) => r.hit);
      for (const r of back) list.splice(Math.min(r.at, list.length), 0, r.hit!);
      this.results = list;
      // The count and where the next page starts move forward again, as they moved back.
      this.resultsTotal += back.length;
      if (this.resultsNext >= 0) this.resultsNext += back.length;
      ++this.resultsGen;
      return;
    }
    if ((taken.view ?? `${taken.account}|${taken.folder}`) !== this.viewKey() || this.searchShown) return;
    const rows = [...this.rows];
    for (const r of taken.rows) {
      const i = r.at - this.offset;
      if (i >= 0 && i <= rows.length) rows.splice(i, 0, r.meta);
    }
    this.rows = rows;
    this.fresh = { from: 0, to: 0 };
    this.total += taken.rows.length;
  }

  /** The way back from a move within one account: each message from where it went to where it
   *  was, then that folder synchronised so that the list shows them with their new UIDs. */
  private moveBack(taken: TakenRows, to: string, moved: readonly number[]): (() => Promise<void>) | undefined {
    const uids = moved.filter((u) => u > 0);
    if (uids.length === 0 || uids.length !== moved.length) return undefined;
    const { account, folder } = taken;
    return async () => {
      for (const uid of uids) await backend.MoveMessage(account, to, folder, uid);
      this.putBack(taken);
      await backend.SyncFolder(account, folder);
      await this.refreshView();
      await this.loadFolders(account);
      this.on.statsChanged();
    };
  }

  /** Moves or deletes messages of one folder and offers the undo. `to` is "" for a delete (to
   *  the account's Trash, or for good inside the Trash). */
  private async relocate(account: string, folder: string, metas: MessageMeta[], kind: 'delete' | 'archive' | 'move', to = ''): Promise<void> {
    const uids = metas.map((m) => m.uid);
    if (uids.length === 0) return;
    let moved: number[] | null = null;
    try {
      if (kind === 'delete')
        moved = uids.length === 1 ? await backend.DeleteMessage(account, folder, uids[0]) : await backend.DeleteMessages(account, folder, uids);
      else {
        // One call a message: a failure midway leaves those already gone out of the view.
        moved = [];
        for (const uid of uids) {
          const one = kind === 'archive' ? await backend.ArchiveMessage(account, folder, uid) : await backend.MoveMessage(account, folder, to, uid);
          moved.push(one?.[0] ?? 0);
        }
      }
    } catch (e) {
      status.fail(e);
      const done = moved?.length ?? 0;
      if (kind !== 'delete' && done > 0) this.removeFromView(account, folder, uids.slice(0, done));
      return;
    }
    const taken = this.removeFromView(account, folder, uids);
    for (const m of metas)
      if (!taken.rows.some((r) => r.meta.uid === m.uid)) taken.rows.push({ at: Number.MAX_SAFE_INTEGER, meta: m });
    const n = uids.length;
    const dest = kind === 'archive' ? this.specialName(account, 'archive') : kind === 'move' ? to : this.specialName(account, 'trash');
    const forGood = kind === 'delete' && (!dest || dest === folder);
    if (forGood) {
      undo.offer(tn('undo.deletedForGood', n));
      return;
    }
    const text =
      kind === 'delete' ? tn('undo.deleted', n) : kind === 'archive' ? tn('undo.archived', n) : tn('undo.moved', n, { folder: this.displayName(account, dest) });
    undo.offer(text, this.moveBack(taken, dest, moved ?? []));
  }

  /** A delete inside the Trash is for good: it asks first. */
  isForGood(m: MessageMeta): boolean {
    const account = m.accountId || this.account;
    const trash = this.specialName(account, 'trash');
    return !trash || trash === m.folder;
  }

  async deleteOne(m: MessageMeta, confirmed = false): Promise<void> {
    if (!confirmed && this.isForGood(m)) return this.on.askDeleteForGood([m]);
    await this.relocate(m.accountId || this.account, m.folder, [m], 'delete');
  }

  /** After the user's yes: messages of one folder deleted for good. */
  async deleteForGood(metas: MessageMeta[]): Promise<void> {
    if (metas.length === 0) return;
    for (const g of byFolder(metas, this.account)) await this.relocate(g.account, g.folder, g.metas, 'delete');
    if (metas.length > 1) await this.refreshView();
  }

  /** Deletes messages of any folders of one account (a whole conversation), folder by folder. */
  async deleteMany(metas: MessageMeta[]): Promise<void> {
    const byFolder = new Map<string, MessageMeta[]>();
    for (const m of metas) byFolder.set(m.folder, [...(byFolder.get(m.folder) ?? []), m]);
    for (const [folder, group] of byFolder) await this.relocate(group[0].accountId || this.account, folder, group, 'delete');
  }

  /** Read/unread or flag of several messages at once, offered for undo as one change. */
  async markMany(metas: MessageMeta[], change: { seen?: boolean; flagged?: boolean }): Promise<void> {
    if (metas.length === 0) return;
    const key = change.seen !== undefined ? (change.seen ? 'undo.markedRead' : 'undo.markedUnread') : change.flagged ? 'undo.flagged' : 'undo.unflagged';
    return this.mark(metas, change, tn(key, metas.length));
  }

  async archive(m: MessageMeta): Promise<void> {
    await this.relocate(m.accountId || this.account, m.folder, [m], 'archive');
  }

  /** Moves one message to a folder of the same or another account. */
  async move(m: MessageMeta, toAccount: string, toFolder: string): Promise<void> {
    const account = m.accountId || this.account;
    if (account === toAccount && m.folder === toFolder) return;
    if (account === toAccount) return this.relocate(account, m.folder, [m], 'move', toFolder);
    try {
      await backend.MoveMessageTo(account, m.folder, m.uid, toAccount, toFolder);
    } catch (e) {
      status.fail(e);
      return;
    }
    this.removeFromView(account, m.folder, [m.uid]);
    // Across accounts the copy has no UID to move back by: the notice says what happened.
    undo.offer(tn('undo.moved', 1, { folder: this.displayName(toAccount, toFolder) }));
  }

  /** Read/unread and flag changes: shown at once, sent, and offered for undo. */
  private async mark(metas: MessageMeta[], change: { seen?: boolean; flagged?: boolean }, text: string): Promise<void> {
    const items = metas.map((m) => ({ m, account: m.accountId || this.account, was: { seen: m.seen, flagged: m.flagged } }));
    const send = async (value: (was: { seen: boolean; flagged: boolean }) => { seen?: boolean; flagged?: boolean }) => {
      for (const it of items) {
        const v = value(it.was);
        const key = MailView.markKey(it.account, it.m.folder, it.m.uid);
        this.pendingMarks.set(key, v);
        this.patch(it.account, it.m.folder, it.m.uid, v);
        try {
          if (v.seen !== undefined) await backend.MarkSeen(it.account, it.m.folder, it.m.uid, v.seen);
          if (v.flagged !== undefined) await backend.SetFlagged(it.account, it.m.folder, it.m.uid, v.flagged);
        } finally {
          if (this.pendingMarks.get(key) === v) this.pendingMarks.delete(key);
          this.patchGen++;
        }
      }
      for (const account of new Set(items.map((it) => it.account))) await this.loadFolders(account);
    };
    try {
      await send(() => change);
    } catch (e) {
      status.fail(e);
      return;
    }
    undo.offer(text, () =>
      send((was) => ({
        ...(change.seen !== undefined ? { seen: was.seen } : {}),
        ...(change.flagged !== undefined ? { flagged: was.flagged } : {}),
      })),
    );
  }

  setSeenLocally(account: string, folder: string, uid: number, seen: boolean): void {
    this.patch(account, folder, uid, { seen });
  }

  /** The flag flips at once everywhere; a failure is reported and the new state stays. */
  async toggleFlag(m: MessageMeta): Promise<void> {
    return this.setFlag(m, !m.flagged);
  }

  async setSeen(m: MessageMeta, seen: boolean): Promise<void> {
    return this.mark([m], { seen }, tn(seen ? 'undo.markedRead' : 'undo.markedUnread', 1));
  }

  async setFlag(m: MessageMeta, flagged: boolean): Promise<void> {
    return this.mark([m], { flagged }, tn(flagged ? 'undo.flagged' : 'undo.unflagged', 1));
  }

  async refreshView(): Promise<void> {
    if (this.searchShown) await this.refreshResults();
    else await this.refreshList();
  }

  /** The messages of the multi-selection, fetching those of rows not loaded. */
  private async selectedMetas(): Promise<MessageMeta[]> {
    const offsets = [...this.selection].sort((a, b) => a - b);
    const runs: [number, number][] = [];
    for (const o of offsets) {
      const r = runs[runs.length - 1];
      if (r && o === r[1] + 1) r[1] = o;
      else runs.push([o, o]);
    }
    const out: MessageMeta[] = [];
    for (const [a, b] of runs) {
      const loaded = [];
      for (let o = a; o <= b; o++) loaded.push(this.freshRowAt(o));
      if (loaded.every((m) => m)) {
        out.push(...(loaded as MessageMeta[]));
        continue;
      }
      try {
        const page = await this.listRange(a, b - a + 1);
        out.push(...(page.items ?? []));
      } catch {
        /* this run is skipped */
      }
    }
    return out;
  }

  /** Deletes the multi-selection, one call for the folder. */
  async deleteSelected(confirmed = false): Promise<void> {
    const metas = await this.selectedMetas();
    if (metas.length === 0) return;
    if (!confirmed && metas.some((m) => this.isForGood(m))) return this.on.askDeleteForGood(metas);
    // A list of all accounts holds several folders: one call for each.
    for (const g of byFolder(metas, this.account)) await this.relocate(g.account, g.folder, g.metas, 'delete');
    await this.refreshList();
  }

  /** The messages a keyboard or menu action works on: the multi-selection, else the open one. */
  async targets(): Promise<MessageMeta[]> {
    if (this.selection.size > 0 && !this.searchShown && !this.threaded) return this.selectedMetas();
    return this.body ? [this.body.meta] : [];
  }

  /** Archives the selection or the open message. */
  async archiveTargets(): Promise<void> {
    const metas = await this.targets();
    for (const g of byFolder(metas, this.account)) await this.relocate(g.account, g.folder, g.metas, 'archive');
  }

  /** Moves the selection or the open message to a folder of the same account. */
  async moveTargets(to: string): Promise<void> {
    // The folder is one of the current account's: messages of other accounts stay where they are.
    const metas = (await this.targets()).filter((m) => m.folder !== to && (m.accountId || this.account) === this.account);
    for (const g of byFolder(metas, this.account)) await this.relocate(g.account, g.folder, g.metas, 'move', to);
  }

  /** Deletes the selection or the open message (asking first inside the Trash). */
  async deleteTargets(): Promise<void> {
    if (this.selection.size > 0 && !this.searchShown && !this.threaded) return this.deleteSelected();
    if (this.body) return this.deleteOne(this.body.meta);
  }

  /** Marks the selection or the open message read or unread, flagged or not, as one undo. */
  async markTargets(change: { seen?: boolean; flagged?: boolean }): Promise<void> {
    const metas = await this.targets();
    if (metas.length === 0) return;
    const n = metas.length;
    const key =
      change.seen !== undefined ? (change.seen ? 'undo.markedRead' : 'undo.markedUnread') : change.flagged ? 'undo.flagged' : 'undo.unflagged';
    await this.mark(metas, change, tn(key, n));
  }

  async downloadAll(): Promise<void> {
    if (status.offline || !this.account) return;
    try {
      await backend.DownloadAllFolder(this.account, this.folder);
    } catch (e) {
      status.fail(e);
    }
  }

  async emptyFolder(account: string, folder: string): Promise<void> {
    try {
      await backend.EmptyFolder(account, folder);
      if (account === this.account && folder === this.folder) await this.loadList();
      await this.loadFolders(account);
      this.on.statsChanged();
    } catch (e) {
      status.fail(e);
    }
  }

  /** Renames on the server; a failure is thrown to the caller (the dialog shows it). */
  async renameFolder(account: string, folder: string, newName: string): Promise<void> {
    await backend.RenameFolder(account, folder, newName);
    await this.folderGone(account, folder);
  }

  /** Deletes the folder with its subfolders and messages; a failure is thrown to the caller. */
  async deleteFolder(account: string, folder: string): Promise<void> {
    await backend.DeleteFolder(account, folder);
    await this.folderGone(account, folder);
  }

  /** After a folder left the account under its name: the account's new folder list, and the
   *  inbox in place of the list that was open on it or on a folder inside it. Their cached rows go,
   *  so that a new folder of the same name never shows them. */
  private async folderGone(account: string, folder: string): Promise<void> {
    const gone = (name: string) => name === folder || isInside(name, folder);
    for (const f of this.folders[account] ?? []) {
      if (!gone(f.name)) continue;
      removeText(K.msgs(account, f.name));
      this.unstored.delete(K.msgs(account, f.name));
      removeText(K.count(account, f.name));
    }
    const wasOpen = account === this.account && gone(this.folder);
    await this.loadFolders(account);
    if (wasOpen && account === this.account) await this.openInbox(account);
    else this.on.statsChanged();
  }

  // ---- search ----

  /** The box changed: the results follow a moment after the last key. */
  typed(): void {
    clearTimeout(this.typeTimer);
    if (!this.searchText.trim()) {
      // An emptied box ends a search it started; advanced results stay until closed.
      if (this.searchShown && this.boxSearch) this.closeSearch();
      return;
    }
    this.typeTimer = setTimeout(() => void this.search(), SEARCH_DELAY);
  }

  /** Runs the box's search now (Enter); an answer to an older text is dropped. */
  async search(): Promise<void> {
    clearTimeout(this.typeTimer);
    const text = this.searchText.trim();
    if (!text) return this.closeSearch();
    const gen = ++this.searchGen;
    try {
      const args: [string, string, string, string, number, number] = ['', '', text, '', 0, 0];
      const page = await this.searchPage(args, 0);
      if (gen !== this.searchGen || text !== this.searchText.trim()) return;
      this.boxSearch = true;
      this.searchScope = { account: '', folder: '' };
      this.showResults(args, page);
      void this.noteIndexState();
    } catch (e) {
      if (gen === this.searchGen) status.fail(e);
    }
  }

  private searchPage(args: [string, string, string, string, number, number], offset: number): Promise<SearchPage> {
    return backend.SearchPage(...args, this.searchSort, offset, SEARCH_PAGE);
  }

  private showResults(args: [string, string, string, string, number, number], page: SearchPage): void {
    this.searchArgs = args;
    this.results = sortHits(page.items ?? [], this.searchSort);
    this.resultsTotal = page.total;
    this.resultsNext = page.next;
    this.serverHits = null;
    this.serverSearching = false;
  }

  /** The next page of the shown results (the list scrolled near its end). */
  async moreResults(): Promise<void> {
    const args = this.searchArgs;
    if (!args || !this.results || this.resultsNext < 0 || this.moreLoading) return;
    const gen = this.searchGen;
    this.moreLoading = true;
    try {
      const page = await this.searchPage(args, this.resultsNext);
      if (gen !== this.searchGen || !this.results) return;
      const have = new Set(this.results.map((h) => msgKey(h.meta.accountId, h.meta.folder, h.meta.uid)));
      const fresh = (page.items ?? []).filter((h) => !have.has(msgKey(h.meta.accountId, h.meta.folder, h.meta.uid)));
      this.results = sortHits([...this.results, ...fresh], this.searchSort);
      this.resultsTotal = page.total;
      this.resultsNext = page.next;
      ++this.resultsGen;
    } catch (e) {
      if (gen === this.searchGen) status.fail(e);
    } finally {
      this.moreLoading = false;
    }
  }

  /** The end of the list reached: the next page of the results here, and once they are all
   *  loaded, of those found on the server. */
  async more(): Promise<void> {
    if (this.resultsNext >= 0) return this.moreResults();
    if ((this.serverHits?.next ?? 0) > 0) return this.moreServerHits();
  }

  /**
   * The shown results again (new mail, a change elsewhere), as far as they were loaded: the pages
   * stay, so the list keeps its place. Hits the server found that are here by now leave its group.
   */
  async refreshResults(): Promise<void> {
    const args = this.searchArgs;
    if (!args || !this.results) return;
    // One at a time; a change meanwhile asks once more after it.
    if (this.refreshing) {
      this.refreshAgain = true;
      return;
    }
    const gen = this.searchGen;
    const was = this.resultsGen;
    // Every page loaded, or every result with room for a few new ones.
    const upTo = this.resultsNext >= 0 ? this.resultsNext : this.results.length + SEARCH_PAGE;
    this.refreshing = true;
    this.refreshAgain = false;
    try {
      const items: SearchHit[] = [];
      const have = new Set<string>();
      let page: SearchPage;
      let offset = 0;
      do {
        page = await backend.SearchPage(...args, this.searchSort, offset, Math.min(SEARCH_CHUNK, upTo - offset));
        if (gen !== this.searchGen) return;
        for (const h of page.items ?? []) {
          const k = msgKey(h.meta.accountId, h.meta.folder, h.meta.uid);
          if (!have.has(k)) items.push(h);
          have.add(k);
        }
        offset = page.next;
      } while (offset >= 0 && offset < upTo);
      if (was !== this.resultsGen) {
        this.refreshAgain = true;
        return;
      }
      this.results = sortHits(items, this.searchSort);
      this.resultsTotal = page.total;
      this.resultsNext = page.next;
      const found = this.serverHits;
      if (found) {
        const rest = (found.items ?? []).filter((h) => !have.has(msgKey(h.meta.accountId, h.meta.folder, h.meta.uid)));
        const gone = (found.items ?? []).length - rest.length;
        if (gone > 0) this.serverHits = { ...found, items: rest, total: Math.max(0, found.total - gone) };
      }
    } catch (e) {
      if (gen === this.searchGen) status.fail(e);
    } finally {
      this.refreshing = false;
      if (this.refreshAgain && gen === this.searchGen) void this.refreshResults();
    }
  }

  /** What the head counts: the index's total while pages remain, else what was loaded (the
   * flag and size filters leave out some of what the index matched). */
  get resultsCount(): number {
    const loaded = this.results?.length ?? 0;
    return this.resultsNext >= 0 ? Math.max(this.resultsTotal, loaded) : loaded;
  }

  /** Hits the server found, as shown, and how many it has in all (what is shown when every page
   *  came: has:attachment is checked on what comes). */
  get serverShown(): number {
    return this.serverHits?.items?.length ?? 0;
  }
  get serverCount(): number {
    const found = this.serverHits;
    if (!found) return 0;
    return found.next > 0 ? Math.max(found.total, this.serverShown) : this.serverShown;
  }

  /** What the results head counts: the hits shown here and from the server, and all there are. */
  get shownCount(): number {
    return (this.results?.length ?? 0) + this.serverShown;
  }
  get foundCount(): number {
    return this.resultsCount + this.serverCount;
  }

  setSearchSort(sort: SearchSort): void {
    this.searchSort = sort;
    setText(K.searchSort, sort);
    if (!this.results) return;
    // Every result at hand: sorted here; else the core pages them in the new order.
    if (this.resultsNext < 0 || !this.searchArgs) {
      this.results = sortHits(this.results, sort);
      return;
    }
    const args = this.searchArgs;
    const gen = ++this.searchGen;
    const server = this.serverHits;
    void this.searchPage(args, 0).then(
      (page) => {
        if (gen !== this.searchGen) return;
        this.showResults(args, page);
        this.serverHits = server;
      },
      (e) => {
        if (gen === this.searchGen) status.fail(e);
      },
    );
  }

  async runAdvanced(today = new Date()): Promise<void> {
    const [account, folder, query, flag, min, max] = advArgs(this.adv, this.account, this.folder, today);
    const gen = ++this.searchGen;
    try {
      const args: [string, string, string, string, number, number] = [account, folder, query, flag, min, max];
      const page = await this.searchPage(args, 0);
      if (gen !== this.searchGen) return;
      this.boxSearch = false;
      this.searchScope = { account, folder };
      this.showResults(args, page);
      void this.noteIndexState();
      this.advOpen = false;
      this.searchText = '';
    } catch (e) {
      status.fail(e);
    }
  }

  /** Whether the server can be asked for the rest of the searched folder (an advanced search of
   * one folder). */
  get canSearchServer(): boolean {
    return !!this.results && !this.boxSearch && !!this.searchScope.account && !!this.searchScope.folder;
  }

  /** Asks the server for the searched folder's messages not yet on this computer. */
  async searchServer(): Promise<void> {
    const args = this.searchArgs;
    if (!args || !this.canSearchServer || this.serverSearching) return;
    const gen = this.searchGen;
    this.serverSearching = true;
    try {
      const found = await backend.SearchServer(...args, SEARCH_PAGE, 0);
      if (gen !== this.searchGen) return;
      this.serverHits = found;
    } catch (e) {
      if (gen === this.searchGen) status.fail(e);
    } finally {
      if (gen === this.searchGen) this.serverSearching = false;
    }
  }

  /** The next page of what the server found (below the oldest shown). */
  async moreServerHits(): Promise<void> {
    const args = this.searchArgs;
    const found = this.serverHits;
    if (!args || !found || found.next <= 0 || this.serverSearching) return;
    const gen = this.searchGen;
    this.serverSearching = true;
    try {
      const page = await backend.SearchServer(...args, SEARCH_PAGE, found.next);
      if (gen !== this.searchGen || !this.serverHits) return;
      const now = this.serverHits;
      // The same numbering or none: a folder renumbered meanwhile starts its hits again.
      if (page.uidValidity !== now.uidValidity) {
        this.serverHits = page;
        return;
      }
      const have = new Set((now.items ?? []).map((h) => h.meta.uid));
      const fresh = (page.items ?? []).filter((h) => !have.has(h.meta.uid));
      this.serverHits = { ...page, items: [...(now.items ?? []), ...fresh] };
    } catch (e) {
      if (gen === this.searchGen) status.fail(e);
    } finally {
      if (gen === this.searchGen) this.serverSearching = false;
    }
  }

  /** A hit only the server had: downloaded, shown, and from then on among the local results. */
  async openServerHit(h: SearchHit): Promise<void> {
    const found = this.serverHits;
    if (!found) return;
    const { accountId: acc, folder, uid } = h.meta;
    if (acc !== this.account) this.account = acc;
    this.selectedUid = uid;
    this.folder = folder;
    this.loading = true;
    try {
      const body = await backend.OpenServerHit(acc, folder, uid, found.uidValidity);
      const now = this.serverHits;
      if (now && now.uidValidity === found.uidValidity) {
        const rest = (now.items ?? []).filter((x) => x.meta.uid !== uid);
        this.serverHits = { ...now, items: rest, total: Math.max(0, now.total - 1) };
      }
      if (this.results) {
        this.results = [...this.results, { ...h, meta: { ...body.meta, accountId: acc } }];
        ++this.resultsGen;
      }
      if (this.selectedUid !== uid || this.account !== acc) return;
      this.body = body;
      this.markOpened(acc, folder, uid, body);
    } catch (e) {
      // Nothing else's body stays in the reader in its place.
      if (this.selectedUid === uid) {
        this.selectedUid = 0;
        this.body = null;
      }
      status.fail(e);
    } finally {
      if (this.selectedUid === uid) this.loading = false;
    }
  }

  private async noteIndexState(): Promise<void> {
    try {
      this.indexState = (await backend.SearchIndexState()) ?? '';
    } catch {
      this.indexState = '';
    }
  }

  /** Closes the results; `reload` brings the folder's list and folders back up to date. */
  closeSearch(reload = true): void {
    const was = this.searchShown;
    clearTimeout(this.typeTimer);
    ++this.searchGen;
    this.results = null;
    this.searchArgs = null;
    this.resultsNext = -1;
    this.serverHits = null;
    this.serverSearching = false;
    this.searchText = '';
    if (reload && was) {
      void this.loadList();
      if (this.account) void this.loadFolders(this.account);
    }
  }

  // ---- accounts added or removed ----

  async accountAdded(a: Account): Promise<void> {
    const i = this.accounts.findIndex((x) => x.id === a.id);
    this.accounts = i >= 0 ? this.accounts.map((x) => (x.id === a.id ? a : x)) : [...this.accounts, a];
    await this.switchAccount(a.id);
  }

  async deleteAccount(id: string): Promise<void> {
    try {
      await backend.DeleteAccount(id);
    } catch (e) {
      status.fail(e);
      return;
    }
    this.accounts = this.accounts.filter((a) => a.id !== id);
    delete this.folders[id];
    if (id !== this.account) return;
    this.account = '';
    this.folder = '';
    this.rows = [];
    this.total = 0;
    this.closeReader();
    this.on.statsChanged();
    if (this.accounts.length > 0) await this.switchAccount(this.accounts[0].id);
  }

  // ---- compose ----

  /** A new compose tab in front, for the current account unless the preset names one. */
  compose(preset: ComposePreset): void {
    this.on.composeAsked({ accountId: this.account, ...preset });
  }
}

export const mail = new MailView();
