import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lookupCount } from '../i18n/i18n.svelte';
import { setTransport } from '../core/bridge';
import type { Folder, MessageMeta } from '../core/types';
import { mail } from './mail.svelte';
import { shell } from '../shell/shell.svelte';
import { undo } from './undo.svelte';
import { ui } from '../shell/ui.svelte';

// A scripted core: each method answers from a handler; calls are recorded; answers can be held
// back to play them in another order.
type Handler = (...args: never[]) => unknown;
let handlers: Record<string, Handler>;
let calls: [string, unknown[]][];
let held: (() => void)[];
let hold: Set<string>;

function meta(folder: string, uid: number): MessageMeta {
  return {
    accountId: 'a', folder, uid, from: `s${uid}@x.org`, fromName: '', to: '', subject: `m${uid}`,
    date: '2024-01-01T00:00:00Z', seen: true, flagged: false, hasAttach: false, snippet: '', size: 1, path: '',
  };
}

const folders: Folder[] = [
  { name: 'INBOX', display: 'Inbox', total: 0, unread: 0, special: 'inbox' },
  { name: 'A', display: 'A', total: 0, unread: 0, special: '' },
  { name: 'B', display: 'B', total: 0, unread: 0, special: '' },
  { name: 'Trash', display: 'Trash', total: 0, unread: 0, special: 'trash' },
];

beforeEach(() => {
  calls = [];
  held = [];
  hold = new Set();
  localStorage.clear();
  handlers = {
    ListFolders: () => folders,
    ListMessagesRange: ((_a: string, folder: string, offset: number, count: number) => ({
      items: Array.from({ length: Math.max(0, Math.min(count, 1000 - offset)) }, (_, i) => meta(folder, 1000 - offset - i)),
      total: 1000,
    })) as Handler,
    FolderCount: () => 1000,
    SyncFolder: () => null,
    Stats: () => ({ accountId: 'a', email: 'a@x.org', messages: 0, bytes: 0 }),
    DeleteMessages: () => null,
  };
  setTransport((method, args) => {
    calls.push([method, args]);
    const h = handlers[method];
    const answer = () => (h ? (h as (...a: unknown[]) => unknown)(...args) : null);
    if (!hold.has(method)) return Promise.resolve(answer());
    return new Promise((resolve) => held.push(() => resolve(answer())));
  });
  shell.offline = true;
  mail.accounts = [{ id: 'a', name: '', email: 'a@x.org', username: '', authType: 'password', clientId: '', imapHost: '', imapPort: 993, smtpHost: '', smtpPort: 465, color: '' }];
  mail.account = 'a';
  mail.folder = 'INBOX';
  mail.folders = { a: folders };
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('switching folders', () => {
  it('drops the first folder\'s late answer and shows the second folder', async () => {
    hold.add('ListMessagesRange');
    void mail.selectFolder('a', 'A');
    void mail.selectFolder('a', 'B');
    await settle();
    expect(held.length).toBe(2);
    held[1]();
    await settle();
    held[0]();
    await settle();
    expect(mail.folder).toBe('B');
    expect(mail.rows.every((m) => m.folder === 'B')).toBe(true);
    expect(mail.total).toBe(1000);
  });

  it('shows the cached top rows and count at once', async () => {
    localStorage.setItem('kestro.msgs.a.A', JSON.stringify([meta('A', 7), meta('A', 6)]));
    localStorage.setItem('kestro.count.a.A', '5000');
    hold.add('ListMessagesRange');
    void mail.selectFolder('a', 'A');
    expect(mail.rows.map((m) => m.uid)).toEqual([7, 6]);
    expect(mail.total).toBe(5000);
  });

  it('treats a corrupt cache entry as empty', () => {
    localStorage.setItem('kestro.msgs.a.A', '{not json');
    hold.add('ListMessagesRange');
    void mail.selectFolder('a', 'A');
    expect(mail.rows).toEqual([]);
  });
});

describe('bulk delete', () => {
  it('deletes a shift-selected span in one call, fetching UIDs of rows not loaded', async () => {
    await mail.loadList();
    // Keep only offsets 0..4 loaded, so 5..7 must be fetched.
    mail.rows = mail.rows.slice(0, 5);
    mail.clickRow(3, { shiftKey: false, ctrlKey: false, metaKey: false });
    mail.clickRow(7, { shiftKey: true, ctrlKey: false, metaKey: false });
    expect([...mail.selection].sort((a, b) => a - b)).toEqual([3, 4, 5, 6, 7]);
    calls = [];
    await mail.deleteSelected();
    const deletes = calls.filter(([m]) => m === 'DeleteMessages');
    expect(deletes).toEqual([['DeleteMessages', ['a', 'INBOX', [997, 996, 995, 994, 993]]]]);
    expect(calls.some(([m, a]) => m === 'ListMessagesRange' && a[2] === 3 && a[3] === 5)).toBe(true);
    expect(mail.selection.size).toBe(0);
  });
});

describe('renaming and deleting a folder', () => {
  const ops = [
    ['RenameFolder', () => mail.renameFolder('a', 'A', 'Z/A'), ['a', 'A', 'Z/A']],
    ['DeleteFolder', () => mail.deleteFolder('a', 'A'), ['a', 'A']],
  ] as const;

  it.each(ops)('%s: the core is asked, then the account\'s folders are reloaded', async (method, run, args) => {
    mail.folder = 'B';
    const after = folders.filter((f) => f.name !== 'A');
    handlers.ListFolders = () => after;
    await run();
    const names = calls.map(([m]) => m);
    expect(calls.filter(([m]) => m === method)).toEqual([[method, args]]);
    expect(names.indexOf('ListFolders')).toBeGreaterThan(names.indexOf(method));
    expect(calls.filter(([m]) => m === 'ListFolders')).toEqual([['ListFolders', ['a']]]);
    expect(mail.folders.a).toEqual(after);
    expect(mail.folder).toBe('B');
  });

  it.each([
    ['the folder itself', 'a', 'A', 'INBOX'],
    ['a folder inside it, after "/"', 'a', 'A/2025', 'INBOX'],
    ['a folder inside it, after "."', 'a', 'A.2025', 'INBOX'],
    ['a folder whose name only starts alike', 'a', 'AB', 'AB'],
    ['the same name in another account', 'b', 'A', 'A'],
  ])('with %s open, the inbox takes its place only when it went', async (_, account, open, after) => {
    for (const [, run] of ops) {
      mail.accounts = [...mail.accounts.slice(0, 1), { ...mail.accounts[0], id: 'b' }];
      mail.folders = { a: folders, b: folders };
      mail.account = account;
      mail.folder = open;
      await run();
      await settle();
      expect(mail.account).toBe(account);
      expect(mail.folder).toBe(after);
    }
  });

  it.each(ops)('%s: the cached rows of the folder and those inside it go, no others', async (_, run) => {
    mail.folders = { a: [...folders, { name: 'A/x', display: 'x', total: 0, unread: 0, special: '' }] };
    for (const name of ['A', 'A/x', 'B']) {
      localStorage.setItem(`kestro.msgs.a.${name}`, '[]');
      localStorage.setItem(`kestro.count.a.${name}`, '5');
    }
    await run();
    expect(Object.keys(localStorage).sort()).toEqual(['kestro.count.a.B', 'kestro.msgs.a.B']);
  });

  it.each(ops)('%s refused: the error reaches the caller and nothing changes', async (method, run) => {
    handlers[method] = () => {
      throw new Error('nu poți modifica foldere în mod offline');
    };
    mail.folder = 'A';
    localStorage.setItem('kestro.count.a.A', '5');
    await expect(run()).rejects.toThrow('nu poți modifica foldere în mod offline');
    expect(calls.some(([m]) => m === 'ListFolders')).toBe(false);
    expect(mail.folder).toBe('A');
    expect(localStorage.getItem('kestro.count.a.A')).toBe('5');
  });
});

describe('virtual window', () => {
  it('fetches a window around the middle of a large folder and keeps at most ~1,000 rows', async () => {
    handlers.ListMessagesRange = ((_a: string, folder: string, offset: number, count: number) => ({
      items: Array.from({ length: Math.max(0, Math.min(count, 50000 - offset)) }, (_, i) => meta(folder, 50000 - offset - i)),
      total: 50000,
    })) as Handler;
    await mail.loadList();
    expect(mail.rows.length).toBe(600);
    mail.onScroll(25000 * 78, 780);
    await settle();
    await settle();
    expect(mail.offset).toBe(25000 - 400);
    expect(mail.rows.length).toBeLessThanOrEqual(1011);
    expect(mail.rowAt(25000)?.uid).toBe(25000);
    expect(mail.rowAt(0)).toBeUndefined();
  });
});

describe('searching while the index is incomplete', () => {
  it.each([
    ['checking', 'checking'],
    ['rebuilding', 'rebuilding'],
    ['', ''],
  ])('notes the index state %j beside the results', async (state, want) => {
    handlers.SearchPage = () => ({ items: [], total: 0, next: -1 });
    handlers.SearchIndexState = () => state;
    mail.searchText = 'word';
    await mail.search();
    await settle();
    expect(mail.indexState).toBe(want);
  });

  it('a core that cannot tell is taken as a whole index', async () => {
    handlers.SearchPage = () => ({ items: [], total: 0, next: -1 });
    handlers.SearchIndexState = () => {
      throw new Error('no such method');
    };
    mail.indexState = 'checking';
    mail.searchText = 'word';
    await mail.search();
    await settle();
    expect(mail.indexState).toBe('');
  });
});

describe('triage: the next message, the counts, undo', () => {
  const body = (folder: string, uid: number) => ({ meta: meta(folder, uid), html: '', text: 'x', attachments: null, hasRemoteContent: false, cc: '' });

  beforeEach(async () => {
    handlers.GetMessage = ((_a: string, folder: string, uid: number) => body(folder, uid)) as Handler;
    handlers.DeleteMessage = () => [5001];
    handlers.ArchiveMessage = () => [7001];
    handlers.MoveMessage = () => [9001];
    handlers.MarkSeen = () => null;
    handlers.SetFlagged = () => null;
    mail.folders = { a: folders.map((f) => (f.name === 'INBOX' ? { ...f, total: 1000 } : f)) };
    mail.closeSearch(false);
    mail.closeReader();
    undo.dismiss();
    await mail.loadList();
  });

  it('a delete opens the message below, counts agree at once, and Undo moves it back from the Trash', async () => {
    await mail.openByOffset(2); // uid 998
    // The server's count lags: the list head must not show "999 / 1,000" meanwhile.
    hold.add('ListFolders');
    calls = [];
    await mail.deleteOne(mail.body!.meta);
    await settle();
    expect(calls[0]).toEqual(['DeleteMessage', ['a', 'INBOX', 998]]);
    expect(mail.body?.meta.uid).toBe(997); // the one that was below
    expect(mail.selectedOffset()).toBe(2);
    expect(mail.total).toBe(999);
    expect(mail.folderOf('a', 'INBOX')?.total).toBe(999); // never "999 / 1,000"
    hold.delete('ListFolders');
    expect(undo.shown?.text).toBe(lookupCount('ro', 'undo.deleted', 1));
    calls = [];
    expect(await undo.run()).toBe(true);
    expect(calls.slice(0, 2)).toEqual([['MoveMessage', ['a', 'Trash', 'INBOX', 5001]], ['SyncFolder', ['a', 'INBOX']]]);
    expect(mail.rows.slice(0, 4).map((m) => m.uid)).toEqual([1000, 999, 998, 997]);
  });

  it('the last message deleted opens the one above', async () => {
    handlers.ListMessagesRange = ((_a: string, folder: string) => ({ items: [meta(folder, 3), meta(folder, 2), meta(folder, 1)], total: 3 })) as Handler;
    await mail.loadList();
    await mail.openByOffset(2);
    await mail.archive(mail.body!.meta);
    await settle();
    expect(mail.body?.meta.uid).toBe(2);
    expect(undo.shown?.text).toBe(lookupCount('ro', 'undo.archived', 1));
  });

  it('a move offers its undo by the UID the message got; a mark offers the old state back', async () => {
    await mail.openByOffset(0);
    await mail.move(mail.body!.meta, 'a', 'B');
    expect(undo.shown?.text).toBe(lookupCount('ro', 'undo.moved', 1, { folder: 'B' }));
    calls = [];
    await undo.run();
    expect(calls[0]).toEqual(['MoveMessage', ['a', 'B', 'INBOX', 9001]]);

    const m = mail.rows[0];
    await mail.setFlag(m, true);
    expect(mail.rows[0].flagged).toBe(true);
    calls = [];
    await undo.run();
    expect(calls[0]).toEqual(['SetFlagged', ['a', m.folder, m.uid, false]]);
    expect(mail.rows[0].flagged).toBe(false);
  });

  it('a list refresh crossing a flag on its way to the core does not bring the old flag back', async () => {
    let coreFlag = false; // the flag as the core's list answers it
    handlers.ListMessagesRange = ((_a: string, folder: string) => ({
      items: [{ ...meta(folder, 3), flagged: coreFlag }, meta(folder, 2)],
      total: 2,
    })) as Handler;
    handlers.FolderCount = () => 2;
    await mail.loadList();

    // Refreshed while the flag is still on its way: the row keeps the new flag.
    hold.add('SetFlagged');
    const flagging = mail.setFlag(mail.rows[0], true);
    await settle();
    await mail.refreshList();
    expect(mail.rows[0].flagged).toBe(true);
    hold.clear();
    held.splice(0).forEach((answer) => answer());
    await flagging;
    coreFlag = true;

    // Read by the core before the unflag reached it, answered after: asked again.
    hold.add('ListMessagesRange');
    const refreshing = mail.refreshList();
    await settle();
    await mail.setFlag(mail.rows[0], false);
    hold.clear();
    held.splice(0).forEach((answer) => answer()); // still flagged: read before the unflag
    coreFlag = false;
    await refreshing;
    for (let i = 0; i < 5; i++) await settle();
    expect(mail.rows[0].flagged).toBe(false);
  });

  it('a server that does not say where a message went: the notice without Undo', async () => {
    handlers.DeleteMessage = () => [0];
    await mail.openByOffset(0);
    await mail.deleteOne(mail.body!.meta);
    expect(undo.shown?.revert).toBeUndefined();
  });

  it('a delete inside the Trash asks first and is for good', async () => {
    const asked: number[] = [];
    mail.on.askDeleteForGood = (ms) => asked.push(ms.length);
    calls = [];
    await mail.deleteOne(meta('Trash', 5));
    expect(asked).toEqual([1]);
    expect(calls.some(([m]) => m === 'DeleteMessage')).toBe(false);
    await mail.deleteForGood([meta('Trash', 5)]);
    expect(calls.some(([m]) => m === 'DeleteMessage')).toBe(true);
    expect(undo.shown?.revert).toBeUndefined();
    expect(ui.dialog).toBe(null);
  });
});

describe('search as you type', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    handlers.SearchPage = ((_a: string, _f: string, q: string) => ({
      items: [
        { meta: { ...meta('INBOX', 1), date: '2024-01-01T00:00:00Z', subject: q }, score: 9, fragments: null },
        { meta: { ...meta('INBOX', 2), date: '2024-03-01T00:00:00Z', subject: q }, score: 1, fragments: null },
      ],
      total: 2,
      next: -1,
    })) as Handler;
    handlers.SearchIndexState = () => '';
  });
  afterEach(() => {
    mail.closeSearch(false);
    vi.useRealTimers();
  });

  it('follows the box 150 ms after the last key, drops stale answers, Enter runs at once', async () => {
    mail.searchText = 'se';
    mail.typed();
    mail.searchText = 'sed';
    mail.typed();
    await vi.advanceTimersByTimeAsync(149);
    expect(calls.filter(([m]) => m === 'SearchPage')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter(([m]) => m === 'SearchPage')).toEqual([['SearchPage', ['', '', 'sed', '', 0, 0, 'date', 0, 200]]]);
    expect(mail.results?.map((h) => h.meta.subject)).toEqual(['sed', 'sed']);

    // An answer for older text never replaces a newer one.
    hold.add('SearchPage');
    mail.searchText = 'sedi';
    mail.typed();
    await vi.advanceTimersByTimeAsync(150);
    mail.searchText = 'sedinta';
    hold.delete('SearchPage');
    await mail.search(); // Enter
    held[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(mail.results?.[0].meta.subject).toBe('sedinta');
  });

  it('sorts newest first by default, or by relevance', async () => {
    mail.searchText = 'x';
    await mail.search();
    expect(mail.results?.map((h) => h.meta.uid)).toEqual([2, 1]);
    mail.setSearchSort('relevance');
    expect(mail.results?.map((h) => h.meta.uid)).toEqual([1, 2]);
    mail.setSearchSort('date');
  });
});


describe('search results a page at a time, and what only the server has', () => {
  // 450 matches, newest (highest uid) first; pages as the core gives them.
  const page = (offset: number, limit: number) => ({
    items: Array.from({ length: Math.max(0, Math.min(limit, 450 - offset)) }, (_, i) => ({
      meta: { ...meta('INBOX', 450 - offset - i), date: new Date(Date.UTC(2024, 0, 1) + (450 - offset - i) * 60000).toISOString() },
      score: 1,
      fragments: null,
    })),
    total: 450,
    next: offset + limit < 450 ? offset + limit : -1,
  });
  beforeEach(() => {
    handlers.SearchPage = ((...a: unknown[]) => page(a[7] as number, a[8] as number)) as Handler;
    handlers.SearchIndexState = () => '';
  });
  afterEach(() => mail.closeSearch(false));

  it('counts "200 of 450", loads the next pages on demand and stops at the end', async () => {
    mail.searchText = 'x';
    await mail.search();
    expect(mail.results).toHaveLength(200);
    expect([mail.resultsCount, mail.resultsNext]).toEqual([450, 200]);
    await Promise.all([mail.moreResults(), mail.moreResults()]); // a second call while one runs adds nothing
    expect(mail.results).toHaveLength(400);
    await mail.moreResults();
    expect(mail.results).toHaveLength(450);
    expect(mail.results?.map((h) => h.meta.uid).slice(-2)).toEqual([2, 1]);
    expect(mail.resultsNext).toBe(-1);
    const asked = calls.filter(([m]) => m === 'SearchPage').map(([, a]) => a[7]);
    expect(asked).toEqual([0, 200, 400]);
    await mail.moreResults();
    expect(calls.filter(([m]) => m === 'SearchPage')).toHaveLength(3);
  });

  it('with filters that leave some out, the count at the end is what came', async () => {
    handlers.SearchPage = () => ({ items: page(0, 3).items, total: 450, next: -1 });
    mail.searchText = 'x';
    await mail.search();
    expect(mail.resultsCount).toBe(3);
  });

  it('asks the server for an advanced search of one folder, marks and opens its hits; a hit gone meanwhile says so', async () => {
    const remote = (uid: number) => ({ meta: { ...meta('INBOX', uid), seen: true }, score: 0, fragments: null });
    handlers.SearchServer = () => ({ items: [remote(7), remote(5)], total: 2, uidValidity: 42 });
    handlers.OpenServerHit = ((_a: string, folder: string, uid: number, v: number) => {
      if (uid === 5) throw Object.assign(new Error('the message is no longer on the server'), { code: 'gone-from-server' });
      return { meta: meta(folder, uid), html: '', text: `body ${uid} ${v}`, attachments: null, hasRemoteContent: false, cc: '' };
    }) as Handler;
    mail.searchText = 'x';
    await mail.search();
    expect(mail.canSearchServer).toBe(false); // the box searches every account
    mail.adv = { ...mail.adv, keywords: 'old' };
    await mail.runAdvanced();
    expect(mail.canSearchServer).toBe(true);
    await mail.searchServer();
    const [, args] = calls.find(([m]) => m === 'SearchServer')!;
    expect(args.slice(0, 2)).toEqual(['a', 'INBOX']);
    expect(mail.serverHits?.items?.map((h) => h.meta.uid)).toEqual([7, 5]);

    await mail.openServerHit(mail.serverHits!.items![0]);
    expect(calls.filter(([m]) => m === 'OpenServerHit').map(([, a]) => a)).toEqual([['a', 'INBOX', 7, 42]]);
    expect(mail.body?.text).toBe('body 7 42');
    expect(mail.serverHits?.items?.map((h) => h.meta.uid)).toEqual([5]);
    expect(mail.results?.some((h) => h.meta.uid === 7)).toBe(true);

    await mail.openServerHit(mail.serverHits!.items![0]);
    expect(mail.body).toBe(null); // no other message's body in its place
    expect(mail.selectedUid).toBe(0);
    expect(mail.serverHits?.items?.map((h) => h.meta.uid)).toEqual([5]);
  });
});

describe('shown results kept through changes, and the server\'s hits a page at a time', () => {
  // `n` matches, newest (highest uid) first; pages as the core gives them.
  let n = 450;
  const hit = (uid: number, folder = 'INBOX') => ({
    meta: { ...meta(folder, uid), date: new Date(Date.UTC(2024, 0, 1) + uid * 60000).toISOString() },
    score: 1,
    fragments: null,
  });
  const page = (offset: number, limit: number) => ({
    items: Array.from({ length: Math.max(0, Math.min(limit, n - offset)) }, (_, i) => hit(n - offset - i)),
    total: n,
    next: offset + limit < n ? offset + limit : -1,
  });
  // The server holds uids 1..serverN of Old, pages below `before`, newest first.
  let serverN = 450;
  const serverPage = (limit: number, before: number) => {
    const below = Array.from({ length: serverN }, (_, i) => serverN - i).filter((u) => !before || u < before);
    const items = below.slice(0, limit).map((u) => ({ ...hit(u, 'INBOX'), score: 0 }));
    return { items, total: serverN, uidValidity: 7, next: below.length > limit ? items[items.length - 1].meta.uid : 0 };
  };
  const uids = () => mail.results?.map((h) => h.meta.uid) ?? [];
  const asked = (m: string) => calls.filter(([c]) => c === m).map(([, a]) => a);
  beforeEach(() => {
    n = 450;
    serverN = 450;
    handlers.SearchPage = ((...a: unknown[]) => page(a[7] as number, a[8] as number)) as Handler;
    handlers.SearchIndexState = () => '';
    handlers.SearchServer = ((...a: unknown[]) => serverPage(a[6] as number, a[7] as number)) as Handler;
  });
  afterEach(() => {
    mail.closeSearch(false);
    undo.dismiss();
  });

  it('new mail refreshes the loaded pages in place, however many, and keeps their count', async () => {
    mail.searchText = 'x';
    await mail.search();
    await mail.moreResults();
    expect(mail.results).toHaveLength(400);
    n = 452; // two new matches arrive
    calls = [];
    await mail.refreshResults();
    expect(asked('SearchPage').map((a) => [a[7], a[8]])).toEqual([[0, 400]]);
    expect(mail.results).toHaveLength(400);
    expect(uids().slice(0, 3)).toEqual([452, 451, 450]);
    expect([mail.resultsCount, mail.resultsNext]).toEqual([452, 400]);
    // Every result loaded: all of them again, with room for the new ones; more than one answer holds.
    await mail.moreResults();
    expect([mail.results?.length, mail.resultsNext]).toEqual([452, -1]);
    mail.closeSearch(false);
    n = 1300;
    mail.searchText = 'x';
    await mail.search();
    for (let i = 0; i < 6; i++) await mail.moreResults();
    expect([mail.results?.length, mail.resultsNext]).toEqual([1300, -1]);
    n = 1301;
    calls = [];
    await mail.refreshResults();
    expect(asked('SearchPage').map((a) => [a[7], a[8]])).toEqual([[0, 1000], [1000, 500]]);
    expect([mail.results?.length, mail.resultsNext, mail.resultsCount]).toEqual([1301, -1, 1301]);
    expect(new Set(uids()).size).toBe(1301);
  });

  it('the box and the advanced results alike follow a change through refreshView', async () => {
    mail.adv = { ...mail.adv, keywords: 'old' };
    await mail.runAdvanced();
    n = 451;
    calls = [];
    await mail.refreshView();
    expect(asked('SearchPage')).toHaveLength(1);
    expect(uids()[0]).toBe(451);
  });

  it('a refresh answered after a page came meanwhile is not shown; it asks again', async () => {
    mail.searchText = 'x';
    await mail.search();
    hold.add('SearchPage');
    const refresh = mail.refreshResults();
    const more = mail.moreResults();
    await settle();
    const [first, second] = held;
    second(); // the next page lands first
    await more;
    expect(mail.results).toHaveLength(400);
    first(); // the refresh of the first page only: dropped, asked again for both
    await settle();
    hold.clear();
    held.splice(0).forEach((f) => f());
    await refresh;
    await settle();
    await settle();
    expect(mail.results).toHaveLength(400);
    expect(asked('SearchPage').map((a) => [a[7], a[8]]).slice(-1)).toEqual([[0, 400]]);
  });

  it('undoing a delete in the results restores their count', async () => {
    handlers.DeleteMessage = () => [5001];
    handlers.MoveMessage = () => [9001];
    mail.adv = { ...mail.adv, keywords: 'old' };
    await mail.runAdvanced();
    expect([mail.resultsCount, mail.resultsNext]).toEqual([450, 200]);
    const victim = mail.results![3].meta;
    await mail.deleteOne(victim);
    expect([mail.resultsCount, mail.resultsNext, mail.results?.length]).toEqual([449, 199, 199]);
    // Back at once, before the folder's synchronisation answers; the count with it.
    hold.add('SyncFolder');
    const back = undo.run();
    await settle();
    expect([mail.resultsCount, mail.resultsNext, mail.results?.length]).toEqual([450, 200, 200]);
    expect(uids()[3]).toBe(victim.uid);
    hold.clear();
    held.splice(0).forEach((f) => f());
    expect(await back).toBe(true);
    // Then the loaded page again from the core, not the first page alone.
    expect([mail.resultsCount, mail.resultsNext, mail.results?.length]).toEqual([450, 200, 200]);
  });

  it('the server\'s hits come a page at a time once the results here are all loaded; the head counts both', async () => {
    n = 3;
    mail.adv = { ...mail.adv, keywords: 'old' };
    await mail.runAdvanced();
    expect([mail.shownCount, mail.foundCount]).toEqual([3, 3]);
    await mail.searchServer();
    expect(mail.serverHits?.items).toHaveLength(200);
    expect([mail.shownCount, mail.foundCount]).toEqual([203, 453]);
    await Promise.all([mail.more(), mail.more()]); // one page at a time
    expect(asked('SearchServer').map((a) => a[7])).toEqual([0, 251]);
    expect(mail.serverHits?.items).toHaveLength(400);
    await mail.more();
    expect(mail.serverHits?.items?.map((h) => h.meta.uid).slice(-1)).toEqual([1]);
    expect(mail.serverHits?.next).toBe(0);
    expect([mail.shownCount, mail.foundCount]).toEqual([453, 453]);
    await mail.more();
    expect(asked('SearchServer')).toHaveLength(3);
    // Nothing here, hits on the server: the head counts those shown.
    mail.closeSearch(false);
    n = 0;
    await mail.runAdvanced();
    expect([mail.shownCount, mail.foundCount]).toEqual([0, 0]);
    await mail.searchServer();
    expect([mail.shownCount, mail.foundCount]).toEqual([200, 450]);
  });

  it('the server\'s hits downloaded meanwhile leave its group when the results refresh', async () => {
    n = 0;
    mail.adv = { ...mail.adv, keywords: 'old' };
    await mail.runAdvanced();
    await mail.searchServer();
    // The background download stored the newest two; they are found here now.
    handlers.SearchPage = () => ({ items: [hit(450), hit(449)], total: 2, next: -1 });
    await mail.refreshResults();
    expect(uids()).toEqual([450, 449]);
    expect(mail.serverHits?.items?.[0].meta.uid).toBe(448);
    expect([mail.serverShown, mail.serverHits?.total, mail.foundCount]).toEqual([198, 448, 450]);
  });
});

describe('the lists of all accounts', () => {
  // Two accounts whose rows interleave: even offsets are account a's, odd ones b's.
  const row = (offset: number): MessageMeta => ({ ...meta(offset % 2 ? 'Work' : 'INBOX', 5000 - offset), accountId: offset % 2 ? 'b' : 'a' });
  beforeEach(() => {
    mail.accounts = [
      { ...mail.accounts[0] },
      { ...mail.accounts[0], id: 'b', email: 'b@x.org', color: '#107C10' },
    ];
    mail.folders = { a: folders, b: folders.map((f) => ({ ...f, unread: f.special === 'inbox' ? 2 : 1 })) };
    handlers.ListUnifiedRange = ((_k: string, offset: number, count: number) => ({
      items: Array.from({ length: Math.max(0, Math.min(count, 3000 - offset)) }, (_, i) => row(offset + i)),
      total: offset === 0 ? 3000 : -1,
    })) as Handler;
    handlers.UnifiedCount = () => 3000;
    handlers.GetMessage = ((account: string, folder: string, uid: number) => ({ meta: { ...meta(folder, uid), accountId: account, seen: true } })) as Handler;
    handlers.DeleteMessage = () => [0];
    handlers.SetFlagged = () => null;
  });
  afterEach(() => {
    mail.unified = '';
  });

  it('pages the list of its kind and leaves the folder list behind', async () => {
    await mail.selectUnified('inboxes');
    await settle();
    expect(mail.unified).toBe('inboxes');
    expect(mail.total).toBe(3000);
    expect(calls.some(([m, a]) => m === 'ListUnifiedRange' && a[0] === 'inboxes' && a[1] === 0)).toBe(true);
    expect(calls.some(([m]) => m === 'ListMessagesRange')).toBe(false);
    expect(mail.rows[1].accountId).toBe('b');
    // A window further down asks the same list.
    mail.onScroll(1500 * 78, 700);
    await settle();
    expect(calls.some(([m, a]) => m === 'ListUnifiedRange' && a[1] === 2999 && a[2] === 1)).toBe(true);
    expect(calls.some(([m, a]) => m === 'ListUnifiedRange' && (a[1] as number) > 0 && (a[2] as number) > 1)).toBe(true);
    await mail.selectFolder('a', 'A');
    expect(mail.unified).toBe('');
  });

  it('opens, flags and deletes in the row\'s own account and folder', async () => {
    await mail.selectUnified('unread');
    await settle();
    mail.clickRow(1, { shiftKey: false, ctrlKey: false, metaKey: false });
    await settle();
    expect(calls.find(([m]) => m === 'GetMessage')?.[1]).toEqual(['b', 'Work', 4999]);
    expect(mail.account).toBe('b');
    expect(mail.unified).toBe('unread');
    expect(mail.selectedOffset()).toBe(1);
    await mail.setFlag(mail.rows[1], true);
    expect(calls.find(([m]) => m === 'SetFlagged')?.[1]).toEqual(['b', 'Work', 4999, true]);
    await mail.deleteOne(mail.rows[2]);
    expect(calls.find(([m]) => m === 'DeleteMessage')?.[1]).toEqual(['a', 'INBOX', 4998]);
    expect(mail.total).toBe(2999);
  });

  it('deletes a selection across accounts with one call per folder', async () => {
    handlers.DeleteMessages = () => [0, 0];
    await mail.selectUnified('inboxes');
    await settle();
    mail.clickRow(0, { shiftKey: false, ctrlKey: false, metaKey: false });
    mail.clickRow(3, { shiftKey: true, ctrlKey: false, metaKey: false });
    calls = [];
    await mail.deleteSelected();
    const deletes = calls.filter(([m]) => m === 'DeleteMessages').map(([, a]) => a);
    expect(deletes).toEqual([
      ['a', 'INBOX', [5000, 4998]],
      ['b', 'Work', [4999, 4997]],
    ]);
  });

  it('counts unread from the folders: the inboxes, or every folder but Trash and Junk', () => {
    expect(mail.unifiedUnread('inboxes')).toBe(2);
    expect(mail.unifiedUnread('unread')).toBe(2 + 1 + 1);
    expect(mail.unifiedUnread('flagged')).toBe(0);
  });
});

describe('refreshing while the background download stores older mail', () => {
  // The folder as the core holds it, newest first: `n` messages, flags changed per uid.
  let n = 0;
  const seen = new Map<number, boolean>();
  beforeEach(() => {
    n = 300;
    seen.clear();
    handlers.FolderCount = () => n;
    handlers.ListMessagesRange = ((_a: string, folder: string, offset: number, count: number) => ({
      items: Array.from({ length: Math.max(0, Math.min(count, n - offset)) }, (_, i) => {
        const uid = 100000 - offset - i;
        return { ...meta(folder, uid), seen: seen.get(uid) ?? true };
      }),
      total: n,
    })) as Handler;
  });

  it('an answer like the rows shown leaves them as they are and does not store them again', async () => {
    await mail.loadList();
    await settle();
    const shown = mail.rows;
    const writes: string[] = [];
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k: string, v: string) {
      writes.push(k);
      return setItem.call(this, k, v);
    };
    try {
      await mail.refreshList();
      expect(mail.rows).toBe(shown);
      expect(writes).toEqual([]);

      // Older mail arrives below: only the count moves; the stored top rows stay as written.
      n = 350;
      await mail.refreshList();
      expect(mail.total).toBe(350);
      expect(mail.rows).toBe(shown);
      expect(writes).toEqual(['kestro.count.a.INBOX']);
      expect(localStorage.getItem('kestro.count.a.INBOX')).toBe('350');
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });

  it('a row changed by another client is the only new object; the stored rows follow', async () => {
    await mail.loadList();
    const shown = mail.rows;
    seen.set(99998, false);
    await mail.refreshList();
    expect(mail.rows).not.toBe(shown);
    expect(mail.rows[2].seen).toBe(false);
    expect(mail.rows.filter((m, i) => m !== shown[i]).map((m) => m.uid)).toEqual([99998]);
    // Stored in a task of its own; a switch back before that shows the new rows all the same.
    void mail.selectFolder('a', 'A');
    void mail.selectFolder('a', 'INBOX');
    expect(mail.rows[2]).toMatchObject({ uid: 99998, seen: false });
    await settle();
    const stored = JSON.parse(localStorage.getItem('kestro.msgs.a.INBOX') ?? '[]') as MessageMeta[];
    expect(stored[2]).toMatchObject({ uid: 99998, seen: false });
  });

  it('new mail on top moves every row down, keeping the objects of the rows shown before', async () => {
    await mail.loadList();
    const shown = mail.rows;
    handlers.ListMessagesRange = ((_a: string, folder: string, offset: number, count: number) => ({
      items: [meta(folder, 100001), ...shown].slice(offset, offset + count),
      total: shown.length + 1,
    })) as Handler;
    handlers.FolderCount = () => shown.length + 1;
    calls = [];
    await mail.refreshList();
    // Only the rows around the view are read again.
    expect(calls.filter(([m]) => m === 'ListMessagesRange').map(([, a]) => a.slice(2))).toEqual([[0, 200]]);
    expect(mail.rows[0].uid).toBe(100001);
    expect(mail.rows[1]).toBe(shown[0]);
    expect(mail.rowAt(199)).toBe(shown[198]);
    expect(mail.total).toBe(301);

    // Scrolled down to rows not read since: they are read again, as they are now.
    calls = [];
    mail.onScroll(260 * 78, 780);
    for (let i = 0; i < 5; i++) await settle();
    expect(calls.filter(([m]) => m === 'ListMessagesRange').length).toBe(1);
    expect(mail.rowAt(299)).toBe(shown[298]);
    expect(mail.rowAt(300)?.uid).toBe(shown[299].uid);
    expect(mail.rows.filter((m) => m.uid === shown[200].uid)).toHaveLength(1);
  });

  it('a bulk action never takes a loaded row that was not read since the list changed', async () => {
    await mail.loadList();
    const shown = mail.rows;
    handlers.ListMessagesRange = ((_a: string, folder: string, offset: number, count: number) => ({
      items: [meta(folder, 100001), ...shown].slice(offset, offset + count),
      total: shown.length + 1,
    })) as Handler;
    handlers.FolderCount = () => shown.length + 1;
    await mail.refreshList();
    // Offsets 250..251 hold, as loaded, the rows that are now at 251..252.
    mail.clickRow(250, { shiftKey: false, ctrlKey: false, metaKey: false });
    mail.clickRow(251, { shiftKey: true, ctrlKey: false, metaKey: false });
    calls = [];
    await mail.deleteSelected(true);
    const deleted = calls.find(([m]) => m === 'DeleteMessages')?.[1][2];
    expect(deleted).toEqual([shown[249].uid, shown[250].uid]);
  });

  it('folders with the same counts keep the tree as it is; a changed count replaces only its folder', async () => {
    let unread = 0;
    handlers.ListFolders = () => folders.map((f) => ({ ...f, unread: f.name === 'A' ? unread : f.unread }));
    await mail.loadFolders('a');
    const tree = mail.folders.a;
    await mail.loadFolders('a');
    expect(mail.folders.a).toBe(tree);
    unread = 4;
    await mail.loadFolders('a');
    expect(mail.folders.a).not.toBe(tree);
    expect(mail.folders.a.map((f) => f.unread)).toEqual([0, 4, 0, 0]);
    expect(mail.folders.a[0]).toBe(tree[0]);
    expect(mail.folders.a[1]).not.toBe(tree[1]);
  });
});
