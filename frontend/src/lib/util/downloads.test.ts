import { describe, expect, it } from 'vitest';
import { accountDownloading, applyDownload, folderDownloading, parseCounts, searchCoverage, type Downloads } from './downloads';
import type { SyncEvent } from '../core/types';

const ev = (folder: string, detail: string, over: Partial<SyncEvent> = {}): SyncEvent => ({
  accountId: 'a1',
  accountEmail: 'ana@x.ro',
  folder,
  phase: 'download',
  detail,
  isError: false,
  time: '2024-05-01T09:30:00+03:00',
  ...over,
});

describe('parseCounts', () => {
  it.each<[string, ReturnType<typeof parseCounts>]>([
    ['1300/3023', { n: 1300, total: 3023 }],
    ['0/0', { n: 0, total: 0 }],
    ['12/10', { n: 12, total: 12 }],
    ['', null],
    ['all', null],
    ['5/', null],
    ['-1/4', null],
  ])('%s', (detail, want) => expect(parseCounts(detail)).toEqual(want));
});

describe('applyDownload', () => {
  it('keeps each folder and the account of each account apart', () => {
    let s: Downloads = {};
    s = applyDownload(s, ev('INBOX', '80/3023'));
    s = applyDownload(s, ev('', '100/4123'));
    s = applyDownload(s, ev('INBOX', '1300/3023'));
    s = applyDownload(s, ev('INBOX', '7/9', { accountId: 'a2' }));
    expect(folderDownloading(s, 'a1', 'INBOX')).toEqual({ n: 1300, total: 3023 });
    expect(accountDownloading(s, 'a1')).toEqual({ n: 100, total: 4123 });
    expect(folderDownloading(s, 'a2', 'INBOX')).toEqual({ n: 7, total: 9 });
    expect(accountDownloading(s, 'a2')).toBeNull();
    expect(folderDownloading(s, 'a1', 'Sent')).toBeNull();
  });

  it('a whole folder or account shows nothing more', () => {
    let s: Downloads = {};
    s = applyDownload(s, ev('INBOX', '3000/3023'));
    s = applyDownload(s, ev('', '3000/3023'));
    s = applyDownload(s, ev('INBOX', '3023/3023'));
    s = applyDownload(s, ev('', '3023/3023'));
    expect(folderDownloading(s, 'a1', 'INBOX')).toBeNull();
    expect(accountDownloading(s, 'a1')).toBeNull();
  });

  it('other events and unreadable counts leave the state as it was', () => {
    const s: Downloads = applyDownload({}, ev('INBOX', '1/2'));
    expect(applyDownload(s, ev('INBOX', '2/2', { phase: 'progress' }))).toBe(s);
    expect(applyDownload(s, ev('INBOX', 'garbage'))).toBe(s);
  });
});

describe('searchCoverage', () => {
  let s: Downloads = {};
  s = applyDownload(s, ev('', '100/400'));
  s = applyDownload(s, ev('INBOX', '60/300'));
  s = applyDownload(s, ev('Sent', '40/40'));
  s = applyDownload(s, ev('', '50/50', { accountId: 'a2' }));
  it.each<[string, string, ReturnType<typeof searchCoverage>]>([
    ['', '', { n: 150, total: 450 }],
    ['a1', '', { n: 100, total: 400 }],
    ['a1', 'INBOX', { n: 60, total: 300 }],
    ['a1', 'Sent', null],
    ['a2', '', null],
    ['a3', '', null],
  ])('account "%s", folder "%s"', (account, folder, want) => expect(searchCoverage(s, account, folder)).toEqual(want));
});
