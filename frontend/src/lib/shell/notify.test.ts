import { beforeEach, describe, expect, it } from 'vitest';
import type { MessageMeta } from '../core/types';
import { newSinceMark, notificationText, resetMarks } from './notify';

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
