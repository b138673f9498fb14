import { describe, expect, it } from 'vitest';
import { aroundOpen, conversationKey, groupConversations, pickOpen } from './threads';

describe('conversationKey', () => {
  it.each([
    ['Offer', 'offer'],
    ['RE: Fwd: Răsp: Offer', 'offer'],
    ['RĂSP: Offer', 'offer'],
    ['re:re:RE : Offer ', 'offer'],
    ['  Fw:   Meeting notes', 'meeting notes'],
    ['AW: WG: TR: RV: Angebot', 'angebot'],
    ['Re: Fwd: re: the Re: in the middle', 'the re: in the middle'], // only leading prefixes go
    ['Report: Q3', 'report: q3'], // a word that starts like a prefix stays
    ['Re[2]: Offer', 're[2]: offer'],
  ])('%j → %j', (subject, key) => {
    expect(conversationKey(subject, 'INBOX', 7)).toBe(key);
  });

  it.each(['', '   ', 'Re:', 'Re: Fwd:  '])('an empty subject %j gets a key of its own', (subject) => {
    expect(conversationKey(subject, 'INBOX', 7)).toBe('u:INBOX:7');
  });
});

describe('groupConversations', () => {
  const m = (uid: number, subject: string, folder = 'INBOX') => ({ uid, subject, folder, seen: true });

  it('groups replies with their original in the order of each group latest message', () => {
    const rows = [m(9, 'Re: Offer'), m(8, 'Lunch'), m(7, 'RE: Fwd: Răsp: Offer'), m(6, 'Offer'), m(5, 're: lunch')];
    const groups = groupConversations(rows);
    expect(groups.map((g) => [g.key, g.items.map((r) => r.uid)])).toEqual([
      ['offer', [9, 7, 6]],
      ['lunch', [8, 5]],
    ]);
    expect(groups[0].items[0]).toBe(rows[0]); // the rows themselves, not copies
  });

  it('never joins messages without a subject', () => {
    const groups = groupConversations([m(3, ''), m(2, 'Re:'), m(1, '', 'Sent')]);
    expect(groups.map((g) => g.key)).toEqual(['u:INBOX:3', 'u:INBOX:2', 'u:Sent:1']);
  });

  it('takes no rows', () => {
    expect(groupConversations([])).toEqual([]);
  });
});

describe('pickOpen', () => {
  const m = (uid: number, seen: boolean) => ({ uid, seen });
  it.each([
    ['the newest unread one', [m(1, false), m(2, false), m(3, true)], 2],
    ['the newest when all are read', [m(1, true), m(2, true)], 2],
    ['the only one', [m(5, false)], 5],
  ])('%s', (_name, list, uid) => {
    expect(pickOpen(list)?.uid).toBe(uid);
  });
  it('nothing in an empty conversation', () => {
    expect(pickOpen([])).toBeUndefined();
  });
});

describe('aroundOpen', () => {
  const list = [
    { folder: 'INBOX', uid: 1 },
    { folder: 'Sent', uid: 1 },
    { folder: 'INBOX', uid: 2 },
  ];
  it('splits the conversation at the open message, same UIDs in other folders apart', () => {
    const r = aroundOpen(list, { folder: 'Sent', uid: 1 });
    expect(r).toEqual({ before: [list[0]], after: [list[2]], found: true });
  });
  it('says when the open message is not in the conversation', () => {
    expect(aroundOpen(list, { folder: 'Sent', uid: 2 }).found).toBe(false);
    expect(aroundOpen(list, undefined).found).toBe(false);
  });
});
