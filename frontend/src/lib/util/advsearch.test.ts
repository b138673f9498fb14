import { describe, expect, it } from 'vitest';
import { advArgs, advQuery, defaultAdvForm, ruleFromSearch, type AdvForm } from './advsearch';

const form = (over: Partial<AdvForm>): AdvForm => ({ ...defaultAdvForm(), ...over });
const today = new Date(2024, 4, 15, 23, 59); // late in the evening: only the calendar day counts

describe('defaultAdvForm', () => {
  it('starts on this folder with every filter off and builds an empty query', () => {
    const f = defaultAdvForm();
    expect(f).toMatchObject({ scope: 'folder', date: 'any', read: 'any', flag: 'any', attachment: false, more: false });
    expect(advQuery(f, today)).toBe('');
    expect(defaultAdvForm()).not.toBe(f); // a fresh object each time, safe to bind
  });
});

describe('advQuery', () => {
  it.each<[string, Partial<AdvForm>, string]>([
    ['one word per field prefix', { from: ' ana  popescu ', to: 'bob', subject: 'q3 report' }, 'from:ana from:popescu to:bob subject:q3 subject:report'],
    ['keywords trimmed, kept whole', { keywords: '  "big offer" -spam ' }, '"big offer" -spam'],
    ['attachment and read state', { attachment: true, read: 'unread' }, 'has:attachment is:unread'],
    ['read', { read: 'read' }, 'is:read'],
    ['flag and size are no query words', { flag: 'flagged', sizeMin: '10' }, ''],
    ['parts in order, single blanks', { keywords: 'x', subject: 'y', from: 'z', attachment: true, date: '7d' }, 'from:z subject:y x has:attachment after:2024-05-08'],
  ])('%s', (_, over, query) => {
    expect(advQuery(form(over), today)).toBe(query);
  });

  it.each<[string, Date, AdvForm['date'], string]>([
    ['yesterday', today, '1d', 'after:2024-05-14'],
    ['a week', today, '7d', 'after:2024-05-08'],
    ['30 days', today, '30d', 'after:2024-04-15'],
    ['a year', today, '365d', 'after:2023-05-15'],
    ['1d across a month and a leap day', new Date(2024, 2, 1), '1d', 'after:2024-02-29'],
    ['7d across a year', new Date(2024, 0, 3), '7d', 'after:2023-12-27'],
    ['30d across a short month', new Date(2023, 2, 1), '30d', 'after:2023-01-30'],
    ['a year back from 29 February', new Date(2024, 1, 29), '365d', 'after:2023-03-01'],
    ['a year back onto 29 February', new Date(2025, 1, 28), '365d', 'after:2024-02-28'],
    ['any', today, 'any', ''],
  ])('preset: %s', (_, now, date, query) => {
    expect(advQuery(form({ date }), now)).toBe(query);
  });

  it.each<[Partial<AdvForm>, string]>([
    [{ dateFrom: '2024-01-01', dateTo: '2024-02-01' }, 'after:2024-01-01 before:2024-02-01'],
    [{ dateFrom: '', dateTo: '2024-02-01' }, 'before:2024-02-01'],
    [{ dateFrom: '2024-01-01', dateTo: '' }, 'after:2024-01-01'],
    [{ dateFrom: '', dateTo: '' }, ''],
    [{ dateFrom: '1/2/2024', dateTo: 'soon' }, ''], // not a day: left out rather than sent as a bad word
  ])('custom dates %j', (over, query) => {
    expect(advQuery(form({ date: 'custom', ...over }), today)).toBe(query);
  });

  it('ignores the custom days under a preset', () => {
    expect(advQuery(form({ date: '1d', dateFrom: '2020-01-01', dateTo: '2020-02-01' }), today)).toBe('after:2024-05-14');
  });
});

describe('advArgs', () => {
  it.each<[AdvForm['scope'], string, string]>([
    ['folder', 'acc1', 'INBOX'],
    ['account', 'acc1', ''],
    ['all', '', ''],
  ])('scope %s → account %j, folder %j', (scope, account, folder) => {
    const [a, f] = advArgs(form({ scope }), 'acc1', 'INBOX', today);
    expect([a, f]).toEqual([account, folder]);
  });

  it.each<[AdvForm['flag'], string]>([
    ['any', ''],
    ['flagged', 'flagged'],
    ['unflagged', 'unflagged'],
  ])('flag %s → %j', (flag, arg) => {
    expect(advArgs(form({ flag }), 'a', 'f', today)[3]).toBe(arg);
  });

  it.each<[string, number]>([
    ['', 0],
    ['  ', 0],
    ['10', 10240],
    ['1.5', 1536],
    ['0,5', 512],
    ['0.001', 1], // 1.024 bytes, rounded
    ['abc', 0],
    ['-5', 0],
  ])('size %j KB → %d bytes', (kb, bytes) => {
    const args = advArgs(form({ sizeMin: kb, sizeMax: kb }), 'a', 'f', today);
    expect(args.slice(4)).toEqual([bytes, bytes]);
  });

  it('takes what a bound number field really holds: a number, or null when cleared', () => {
    const asTyped = (v: unknown) => v as string;
    const args = advArgs(form({ sizeMin: asTyped(2), sizeMax: asTyped(null) }), 'a', 'f', today);
    expect(args.slice(4)).toEqual([2048, 0]);
  });

  it('carries the query', () => {
    expect(advArgs(form({ from: 'ana', read: 'unread' }), 'a', 'f', today)[2]).toBe('from:ana is:unread');
  });
});

describe('ruleFromSearch', () => {
  const base = { id: '', name: '', op: 'contains', action: 'markRead', moveTo: '', enabled: true };

  it.each<[string, Partial<AdvForm> | null, string, string, string]>([
    ['from wins', { from: ' ana@x.ro ', subject: 'offer', to: 'bob' }, 'text', 'from', 'ana@x.ro'],
    ['then subject', { subject: ' Weekly report ', to: 'bob' }, 'text', 'subject', 'Weekly report'],
    ['then to', { to: 'bob@y.com' }, 'text', 'to', 'bob@y.com'],
    ['search text with an address', null, '  news@shop.com ', 'from', 'news@shop.com'],
    ['search text without one', null, ' invoice ', 'subject', 'invoice'],
    ['keywords when the box is empty', { keywords: ' promo@deals.ro ' }, '  ', 'from', 'promo@deals.ro'],
    ['the box text before the keywords', { keywords: 'ignored' }, 'lunch', 'subject', 'lunch'],
    ['blank fields count as empty', { from: '  ', subject: ' ' }, 'x', 'subject', 'x'],
    ['nothing at all', null, '', 'subject', ''],
  ])('%s', (_, over, text, field, value) => {
    expect(ruleFromSearch(over && form(over), text)).toEqual({ ...base, field, value });
  });
});
