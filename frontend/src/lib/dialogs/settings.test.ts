import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/i18n.svelte';
import { INTERVALS, intervalLabel, notifyHintKey, type NotifyPermission } from './settings';

describe('polling intervals', () => {
  it('offers manual and seven periods, labelled in the language', () => {
    const en = (k: string, p?: Record<string, number>) => lookup('en', k, p);
    const ro = (k: string, p?: Record<string, number>) => lookup('ro', k, p);
    expect(INTERVALS.map((n) => intervalLabel(n, en))).toEqual([
      'Manual (push only)', 'Every 1 min', 'Every 2 min', 'Every 5 min', 'Every 10 min', 'Every 15 min', 'Every 30 min', 'Every 60 min',
    ]);
    expect(intervalLabel(0, ro)).toBe('Manual (doar instant)');
    expect(intervalLabel(15, ro)).toBe('La 15 min');
  });
});

describe('the hint under the notification switch', () => {
  it.each<[NotifyPermission, boolean, string]>([
    ['unsupported', true, 'settings.notifyUnavailable'],
    ['unsupported', false, 'settings.notifyUnavailable'],
    ['denied', true, 'settings.notifyBlocked'],
    ['denied', false, 'settings.notifyHint'],
    ['granted', true, 'settings.notifyHint'],
    ['default', true, 'settings.notifyHint'],
  ])('%s, switch on %s → %s', (permission, on, key) => {
    expect(notifyHintKey(permission, on)).toBe(key);
  });
});
