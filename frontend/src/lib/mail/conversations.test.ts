import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../core/bridge';
import type { ConversationHead, Folder, MessageMeta } from '../core/types';
import { conversations as cv, CONV_PAGE } from './conversations.svelte';
import { mail } from './mail.svelte';
import { shell } from '../shell/shell.svelte';

// A scripted core over 250 conversations of INBOX; conversation 1 holds three messages (one in
// Sent), the others one each.
let calls: [string, unknown[]][];

function meta(folder: string, uid: number, seen = true): MessageMeta {
  return {
    accountId: 'a', folder, uid, from: `s${uid}@x.org`, fromName: '', to: '', subject: `m${uid}`,
    date: new Date(Date.UTC(2024, 0, 1) + uid * 60000).toISOString(), seen, flagged: false, hasAttach: false, snippet: '', size: 1, path: '',
  };
}

const folders: Folder[] = [
  { name: 'INBOX', display: 'Inbox', total: 0, unread: 0, special: 'inbox' },
  { name: 'Sent', display: 'Sent', total: 0, unread: 0, special: 'sent' },
  { name: 'Trash', display: 'Trash', total: 0, unread: 0, special: 'trash' },
];

let thread: MessageMeta[];
const heads = (): ConversationHead[] =>
  Array.from({ length: 250 }, (_, i) => {
    const uid = 250 - i;
    return uid === 1 ? { latest: thread[2], count: 3, unread: thread.filter((m) => !m.seen).length } : { latest: meta('INBOX', uid), count: 1, unread: 0 };
  });

beforeEach(() => {
  calls = [];
  localStorage.clear();
  thread = [meta('INBOX', 1001, false), meta('Sent', 7, true), meta('INBOX', 1, false)];
  thread[2] = { ...thread[2], date: new Date(Date.UTC(2024, 0, 2)).toISOString() };
  const handlers: Record<string, (...a: never[]) => unknown> = {
    ListConversations: ((_a: string, _f: string, offset: number, limit: number) => ({ items: heads().slice(offset, offset + limit), total: 250 })) as never,
    GetConversation: () => thread,
    GetMessage: ((_a: string, folder: string, uid: number) => ({ meta: [...thread, meta(folder, uid)].find((m) => m.folder === folder && m.uid === uid), html: '', text: '', attachments: [], hasRemoteContent: false, cc: '' })) as never,
    MarkSeen: ((_a: string, folder: string, uid: number, seen: boolean) => {
      thread = thread.map((m) => (m.folder === folder && m.uid === uid ? { ...m, seen } : m));
      return null;
    }) as never,
    ListFolders: () => folders,
  };
  setTransport((method, args) => {
    calls.push([method, args]);
    const h = handlers[method];
    return Promise.resolve(h ? (h as (...a: unknown[]) => unknown)(...args) : null);
  });
  shell.offline = true;
  mail.account = 'a';
  mail.folder = 'INBOX';
  mail.folders = { a: folders };
  mail.threadView = true;
  mail.closeReader();
  cv.close();
  cv.heads = [];
  cv.cursor = -1;
});

describe('conversation view', () => {
  it('pages: a first page, then the next ones as asked, never past the total', async () => {
    await cv.reload();
    expect(cv.heads.length).toBe(CONV_PAGE);
    expect(cv.total).toBe(250);
    await cv.more();
    await cv.more();
    await cv.more();
    expect(cv.heads.length).toBe(250);
    expect(new Set(cv.heads.map((h) => h.latest.uid)).size).toBe(250);
    expect(calls.filter(([m]) => m === 'ListConversations').map(([, a]) => a.slice(2))).toEqual([[0, 100], [100, 100], [200, 100]]);
  });

  it('opens a conversation on its newest unread message, in place: the list keeps its folder', async () => {
    await cv.reload();
    while (cv.heads.length < cv.total) await cv.more();
    await cv.open(cv.heads[249]);
    expect(cv.messages?.map((m) => `${m.folder}/${m.uid}`)).toEqual(['INBOX/1001', 'Sent/7', 'INBOX/1']);
    expect(mail.body?.meta.uid).toBe(1);
    expect(mail.folder).toBe('INBOX');
    // Unfolding the reply kept in Sent leaves the list on the inbox too.
    await cv.show(thread[1]);
    expect(mail.body?.meta.folder).toBe('Sent');
    expect(mail.folder).toBe('INBOX');
  });

  it('marks the whole conversation read, each message in the core', async () => {
    await cv.reload();
    while (cv.heads.length < cv.total) await cv.more();
    await cv.open(cv.heads[249]);
    await cv.markRead();
    expect(thread.every((m) => m.seen)).toBe(true);
    expect(cv.messages?.every((m) => m.seen)).toBe(true);
  });

  it('moves between conversations with the keyboard, within the list', async () => {
    await cv.reload();
    await cv.step(1);
    expect(cv.cursor).toBe(0);
    await cv.step(-1);
    expect(cv.cursor).toBe(0);
    await cv.step(1);
    expect(cv.cursor).toBe(1);
    expect(mail.body?.meta.uid).toBe(249);
  });

  it('reads the list again when the keying of an older store ends, and only in the conversation view', async () => {
    const listed = () => calls.filter(([m]) => m === 'ListConversations').length;
    const ev = { accountId: '', accountEmail: '', folder: '', phase: 'threads', detail: '1200', isError: false, time: '' };
    shell.onSyncEvent(ev);
    await new Promise((r) => setTimeout(r, 0));
    expect(listed()).toBe(1);
    mail.threadView = false;
    shell.onSyncEvent(ev);
    await new Promise((r) => setTimeout(r, 0));
    expect(listed()).toBe(1);
    expect(shell.log.some((l) => JSON.stringify(l).includes('threads'))).toBe(false);
  });
});
