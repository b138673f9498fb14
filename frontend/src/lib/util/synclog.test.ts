import { describe, expect, it } from 'vitest';
import {
  applySyncEvent,
  footerProgressSuffix,
  LOG_MAX,
  logDetailKey,
  logIcon,
  type SyncEvent,
  type SyncLogState,
} from './synclog';

const ev = (phase: string, over: Partial<SyncEvent> = {}): SyncEvent => ({
  accountId: 'a1',
  accountEmail: 'ana@x.ro',
  folder: 'INBOX',
  phase,
  detail: '',
  isError: phase === 'error',
  time: '2024-05-01T09:30:00+03:00',
  ...over,
});
const empty = (): SyncLogState => ({ log: [], progress: null, hasError: false });

describe('applySyncEvent', () => {
  it('a progress event only becomes the progress display', () => {
    const before = { ...empty(), log: [ev('done')] };
    const p = ev('progress', { detail: '40/200' });
    const after = applySyncEvent(before, p);
    expect(after).toEqual({ log: before.log, progress: p, hasError: false });
    expect(before.progress).toBeNull(); // the old state is not changed
  });

  it('a start event is logged and becomes the progress display', () => {
    const s = ev('start');
    expect(applySyncEvent(empty(), s)).toEqual({ log: [s], progress: s, hasError: false });
  });

  it.each<[string, Partial<SyncEvent>, boolean]>([
    ['same account and folder', {}, true],
    ['another folder', { folder: 'Sent' }, false],
    ['another account', { accountId: 'a2' }, false],
  ])('done for %s clears the progress display: %s', (_, over, cleared) => {
    const running = applySyncEvent(empty(), ev('progress', { detail: '5/9' }));
    const done = ev('done', { detail: '3', ...over });
    const after = applySyncEvent(running, done);
    expect(after.log[0]).toBe(done);
    expect(after.progress).toBe(cleared ? null : running.progress);
  });

  it('an error is logged, ends its folder and raises the error flag until cleared by the caller', () => {
    let s = applySyncEvent(empty(), ev('start'));
    s = applySyncEvent(s, ev('error', { detail: 'timeout' }));
    expect(s.progress).toBeNull();
    expect(s.hasError).toBe(true);
    s = applySyncEvent(s, ev('done'));
    expect(s.hasError).toBe(true);
  });

  it('keeps the newest first and drops the oldest past the limit', () => {
    let s = empty();
    for (let i = 1; i <= LOG_MAX + 1; i++) s = applySyncEvent(s, ev('done', { detail: String(i) }));
    expect(LOG_MAX).toBe(300);
    expect(s.log).toHaveLength(300);
    expect(s.log[0].detail).toBe('301');
    expect(s.log.at(-1)!.detail).toBe('2');
  });
});

describe('log rows', () => {
  it.each<[string, SyncEvent, string, ReturnType<typeof logDetailKey>]>([
    ['start', ev('start', { detail: 'ignored' }), '⏳', { key: 'synclog.syncing' }],
    ['done with a count', ev('done', { detail: '12' }), '✓', { key: 'synclog.newCount', params: { n: '12' } }],
    ['done without a count', ev('done'), '✓', { key: 'synclog.newCount', params: { n: '0' } }],
    ['error', ev('error', { detail: 'login failed' }), '⚠', { key: null, text: 'login failed' }],
    ['a done event flagged as error', ev('done', { isError: true, detail: 'partly' }), '⚠', { key: null, text: 'partly' }],
    ['an error phase not flagged', ev('error', { isError: false, detail: 'x' }), '⚠', { key: null, text: 'x' }],
    ['another phase', ev('rules', { detail: '2 moved' }), '⏳', { key: null, text: '2 moved' }],
  ])('%s', (_, e, icon, detail) => {
    expect(logIcon(e)).toBe(icon);
    expect(logDetailKey(e)).toEqual(detail);
  });
});

describe('footerProgressSuffix', () => {
  it.each<[SyncEvent | null, string]>([
    [ev('progress', { detail: '40/200' }), ' · 40/200'],
    [ev('start', { detail: '' }), ''],
    [ev('start', { detail: 'window 200' }), ''],
    [null, ''],
  ])('%j → %j', (e, suffix) => {
    expect(footerProgressSuffix(e)).toBe(suffix);
  });
});
