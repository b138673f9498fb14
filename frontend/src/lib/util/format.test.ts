import { describe, expect, it } from 'vitest';
import { formatCount, formatDateLong, formatDateShort, formatSize, formatTime } from './format';

describe('formatSize', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, ''],
    [1, '1 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10 KB'], // 9.999 KB rounds to 10, which is printed without a decimal
    [10240, '10 KB'],
    [20480, '20 KB'],
    [1048575, '1.0 MB'], // 1023.999 KB would round to 1024 KB: moves up a unit instead
    [5.5 * 1024 * 1024, '5.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 3, '2048 GB'], // GB is the largest unit
  ])('%s bytes → %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

// Instants built from local calendar values, so the expectations hold in any time zone.
const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).toISOString();

describe('formatDateShort', () => {
  const now = new Date(2024, 4, 15, 18, 0);

  it.each([
    ['same day, morning', local(2024, 5, 15, 9, 5), '09:05'],
    ['same day, midnight', local(2024, 5, 15, 0, 0), '00:00'],
    ['same day, afternoon', local(2024, 5, 15, 17, 42), '17:42'],
  ])('%s → hours and minutes', (_, iso, text) => {
    expect(formatDateShort(iso, 'en-US', now)).toBe(text);
    expect(formatDateShort(iso, 'ro', now)).toBe(text);
  });

  it.each([
    ['yesterday', local(2024, 5, 14, 23, 59), 'en-GB', '14 May'],
    ['earlier this year', local(2024, 1, 3, 12), 'en-US', 'Jan 3'],
    ['a later day this year', local(2024, 12, 31, 12), 'en-GB', '31 Dec'],
    ['same day and month of last year', local(2023, 5, 15, 9, 5), 'en-GB', '15 May 2023'],
    ['next year', local(2025, 1, 2, 9), 'en-US', 'Jan 2, 2025'],
  ])('%s → day and short month, year only outside the current year', (_, iso, lang, text) => {
    expect(formatDateShort(iso, lang, now)).toBe(text);
  });

  it('names the month in the chosen language', () => {
    expect(formatDateShort(local(2024, 3, 7, 12), 'de', now)).toBe('7. März');
  });

  it.each(['', 'not a date', '0001-01-01T00:00:00Z'])('%j → empty', (iso) => {
    expect(formatDateShort(iso, 'en', now)).toBe('');
  });

  it('falls back to a working locale for an unusable language tag', () => {
    expect(formatDateShort(local(2024, 5, 15, 9, 5), 'x!', now)).toBe('09:05');
  });
});

describe('formatDateLong', () => {
  it('shows weekday, day, month, year and time', () => {
    const text = formatDateLong(local(2024, 3, 5, 14, 7), 'en-GB');
    expect(text).toMatch(/^Tue,? 5 Mar 2024,? (at )?14:07$/);
  });

  it.each(['', 'garbage', '0001-01-01T00:00:00Z'])('%j → empty', (iso) => {
    expect(formatDateLong(iso, 'en')).toBe('');
  });
});

describe('formatTime', () => {
  it('shows the local time of day', () => {
    expect(formatTime(local(2024, 3, 5, 14, 7), 'en-GB')).toBe('14:07:00');
  });

  it('reads the RFC 3339 form of the core with a zone offset', () => {
    const iso = '2024-05-01T09:30:15+03:00';
    const d = new Date(iso);
    const hh = String(d.getHours()).padStart(2, '0');
    const mm = String(d.getMinutes()).padStart(2, '0');
    expect(formatTime(iso, 'en-GB')).toBe(`${hh}:${mm}:15`);
  });

  it.each(['', 'yesterday-ish'])('%j is shown as it is', (raw) => {
    expect(formatTime(raw, 'en')).toBe(raw);
  });
});

describe('formatCount', () => {
  it.each([
    [1234567, 'en', '1,234,567'],
    [1234567, 'de', '1.234.567'],
    [999, 'en', '999'],
    [0, 'ro', '0'],
  ])('%d in %s → %s', (n, lang, text) => {
    expect(formatCount(n, lang)).toBe(text);
  });
});
