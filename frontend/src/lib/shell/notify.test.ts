import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../core/bridge';
import { K } from '../core/prefs';
import type { Folder, MessageMeta } from '../core/types';
import { checkNewMail, newSinceMark, notificationText, primeMarks, resetMarks } from './notify';

const m = (uid: number, seen = false, fromName = '', from = 'a@x.org', subject = `s${uid}`) =>
  ({ uid, seen, fromName, from, subject }) as MessageMeta;

describe('new mail since the mark', () => {
  beforeEach(resetMarks);

  it('records on the first check and reports only unread rows above the previous mark later', () => {
    expect(newSinceMark('acc', [m(5), m(4)])).toBeNull();
    expect(newSinceMark('acc', [m(8), m(7, true), m(6), m(5)])?.map((x) => x.uid)).toEqual([8, 6]);
    expect(newSinceMark('acc', [m(8), m(7, true), m(6)])).toEqual([]);
    expect(newSinceMark('other', [m(9)])).toBeNull();
  });
});

describe('notification text', () => {
  it.each([
    [[m(1, false, 'Ana Pop', 'ana@x.org', 'Hi')], 'Ana Pop', 'Hi'],
    [[m(1, false, '  ', 'ana@x.org', '')], 'ana@x.org', ''],
    [[m(1, false, '', '', '')], 'Mesaj nou', ''],
    [[m(1, false, '', 'a', 'A'), m(2, false, '', 'b', ''), m(3), m(4), m(5)], '5 mesaje noi', 'A\n—\ns3\ns4'],
  ])('%#', (rows, title, body) => {
    expect(notificationText(rows)).toEqual({ title, body });
  });
});

describe('a click on the notification', () => {
  const shown: { title: string; onclick: (() => void) | null; close: () => void }[] = [];
  let rows: MessageMeta[] = [];
  beforeEach(() => {
    resetMarks();
    shown.length = 0;
    localStorage.setItem(K.notify, '1');
    class FakeNotification {
      static permission = 'granted';
      onclick: (() => void) | null = null;
      constructor(readonly title: string) {
        shown.push(this);
      }
      close() {}
    }
    vi.stubGlobal('Notification', FakeNotification);
    vi.stubGlobal('focus', () => {});
    setTransport(async (method) => (method === 'ListMessagesRange' ? { items: rows } : null));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  const folders = [{ name: 'INBOX', special: 'inbox' }] as Folder[];

  it('marks taken at start: the first new mail afterwards already shows', async () => {
    rows = [m(5), m(4)];
    await primeMarks(['acc', 'empty'], () => folders);
    rows = [m(6, false, 'Ana'), m(5), m(4)];
    await checkNewMail('acc', folders, () => {});
    expect(shown.map((n) => n.title)).toEqual(['Ana']);
  });

  it('opens the one new message, or the inbox for several', async () => {
    const opened: [string, string, number][] = [];
    const open = (a: string, f: string, uid: number) => void opened.push([a, f, uid]);
    rows = [m(5)];
    await checkNewMail('acc', folders, open);
    rows = [m(6, false, 'Ana'), m(5)];
    await checkNewMail('acc', folders, open);
    rows = [m(8), m(7), m(6)];
    await checkNewMail('acc', folders, open);
    expect(shown.map((n) => n.title)).toEqual(['Ana', '2 mesaje noi']);
    shown[0].onclick!();
    shown[1].onclick!();
    expect(opened).toEqual([
      ['acc', 'INBOX', 6],
      ['acc', 'INBOX', 0],
    ]);
  });
});
