import { describe, expect, it } from 'vitest';
import { gridDays, longDate, rangeTitle, weekdayNames, WEEKDAYS, type CalMode } from './dates';
import { useZone } from './testZone';

useZone('Europe/Bucharest');
const d = (y: number, m: number, day: number) => new Date(y, m - 1, day);

describe('calendar texts in the interface language', () => {
  it.each([
    ['en', 'month', d(2026, 12, 16), 'December 2026'],
    ['en', 'week', d(2024, 3, 6), 'March 4 – 10, 2024'],
    ['en', 'week', d(2024, 2, 28), 'Feb 26 – Mar 3, 2024'],
    ['en', 'day', d(2026, 12, 16), 'Wednesday, December 16, 2026'],
    ['de', 'month', d(2026, 12, 16), 'Dezember 2026'],
    ['ja', 'month', d(2026, 12, 16), '2026年12月'],
    ['ro', 'month', d(2026, 12, 16), 'Decembrie 2026'],
    ['ro', 'day', d(2026, 12, 16), 'miercuri, 16 decembrie 2026'],
  ])('%s %s of %s', (lang, mode, anchor, want) => {
    // ICU puts thin or narrow spaces around the dash; the words are what matter here.
    expect(rangeTitle(mode as CalMode, gridDays(mode as CalMode, anchor), lang).replace(/\s/gu, ' ')).toBe(want);
  });

  it('weekdays start on Monday; Romanian keeps its fixed names', () => {
    expect(weekdayNames('ro')).toBe(WEEKDAYS);
    expect(weekdayNames('en')).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    expect(weekdayNames('ja')[0]).toBe('月');
    for (const lang of ['fr', 'de', 'es', 'it', 'uk', 'zh', 'ko']) expect(new Set(weekdayNames(lang)).size).toBe(7);
  });

  it('long dates follow the language', () => {
    expect(longDate(d(2025, 1, 5), 'en')).toBe('Sunday, January 5, 2025');
    expect(longDate(d(2025, 1, 5), 'ro')).toBe('duminică, 5 ianuarie 2025');
    expect(longDate(d(2025, 1, 5), 'ja')).toContain('2025年1月5日');
  });
});
