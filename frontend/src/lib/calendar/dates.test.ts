import { describe, expect, it } from 'vitest';
import { atTime, dayKey, gridDays, gridRange, longDateRo, newEventDay, rangeTitle, step, type CalMode } from './dates';
import { setZone, useZone } from './testZone';

useZone('Europe/Bucharest');

const d = (y: number, m: number, day: number, h = 0, min = 0) => new Date(y, m - 1, day, h, min);

describe('grid days', () => {
  it.each([
    // month starting on a Sunday: six days of the month before
    ['2024-09-15', 'month', '2024-08-26', '2024-10-06', 42],
    // month starting on a Monday: the grid starts on the 1st
    ['2024-01-31', 'month', '2024-01-01', '2024-02-11', 42],
    ['2024-02-10', 'month', '2024-01-29', '2024-03-10', 42],
    // a week across the DST change of 31 March and one across the year
    ['2024-03-31', 'week', '2024-03-25', '2024-03-31', 7],
    ['2025-01-01', 'week', '2024-12-30', '2025-01-05', 7],
    ['2024-10-27', 'day', '2024-10-27', '2024-10-27', 1],
  ])('%s %s: %s … %s', (anchor, mode, first, last, n) => {
    const days = gridDays(mode as CalMode, new Date(anchor + 'T15:30:00'));
    expect(days).toHaveLength(n);
    expect(dayKey(days[0])).toBe(first);
    expect(dayKey(days[days.length - 1])).toBe(last);
    // every day a midnight, consecutive, Monday first
    for (const [i, day] of days.entries()) {
      expect(day.getHours() + day.getMinutes()).toBe(0);
      if (i) expect(day.getDate()).toBe(new Date(days[i - 1].getFullYear(), days[i - 1].getMonth(), days[i - 1].getDate() + 1).getDate());
    }
    if (mode !== 'day') expect(days[0].getDay()).toBe(1);
  });

  it.each([
    ['Europe/Bucharest', '2024-03-25', '2024-03-24T22:00:00.000Z', '2024-03-31T21:00:00.000Z'],
    ['America/New_York', '2024-11-01', '2024-10-28T04:00:00.000Z', '2024-11-04T05:00:00.000Z'],
    ['Asia/Tokyo', '2024-06-05', '2024-06-02T15:00:00.000Z', '2024-06-09T15:00:00.000Z'],
  ])('the week range sent in %s is from local midnight to the midnight after, UTC with milliseconds', (zone, anchor, start, end) => {
    setZone(zone);
    expect(gridRange(gridDays('week', new Date(anchor + 'T12:00:00')))).toEqual({ start, end });
  });
});

describe('navigation', () => {
  it.each([
    ['month', d(2024, 1, 31), -1, d(2023, 12, 1)],
    ['month', d(2024, 1, 31), 1, d(2024, 2, 1)],
    ['month', d(2024, 12, 15), 1, d(2025, 1, 1)],
    ['week', d(2024, 3, 28, 10), 1, d(2024, 4, 4)],
    ['day', d(2024, 10, 27), 1, d(2024, 10, 28)],
    ['day', d(2024, 3, 31), -1, d(2024, 3, 30)],
  ])('%s from %s by %d', (mode, anchor, dir, want) => {
    expect(dayKey(step(mode as CalMode, anchor, dir as -1 | 1))).toBe(dayKey(want));
  });
});

describe('titles', () => {
  it.each([
    ['month', d(2024, 3, 10), 'Martie 2024'],
    ['month', d(2024, 9, 1), 'Septembrie 2024'],
    ['week', d(2024, 3, 6), '4 – 10 martie 2024'],
    ['week', d(2024, 2, 28), '26 feb – 3 mar 2024'],
    ['week', d(2024, 12, 31), '30 dec – 5 ian 2025'],
    ['day', d(2024, 3, 1), 'vineri, 1 martie 2024'],
  ])('%s of %s', (mode, anchor, want) => {
    expect(rangeTitle(mode as CalMode, gridDays(mode as CalMode, anchor))).toBe(want);
  });

  it('long dates are Romanian whatever the zone', () => {
    setZone('Asia/Tokyo');
    expect(longDateRo(d(2025, 1, 5))).toBe('duminică, 5 ianuarie 2025');
  });
});

describe('new-event day and times', () => {
  it.each([
    [d(2024, 1, 30), d(2024, 1, 31), '2024-01-28'],
    [d(2024, 2, 1), d(2024, 5, 14), '2024-02-14'],
    [d(2024, 2, 29), d(2024, 3, 29), '2024-02-28'],
  ])('anchor %s, today %s → %s', (anchor, today, want) => {
    expect(dayKey(newEventDay(anchor, today))).toBe(want);
  });

  it.each([
    ['2024-03-31', '09:30', '2024-03-31T06:30:00.000Z'],
    ['2024-10-27', '23:00', '2024-10-27T21:00:00.000Z'],
    ['2024-02-30', '09:00', null],
    ['2024-03-01', '24:00', null],
    ['', '09:00', null],
  ])('%s at %s', (date, time, want) => {
    expect(atTime(date, time)?.toISOString() ?? null).toBe(want);
  });
});
