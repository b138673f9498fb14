// Calendar dates in the computer's local zone: grid days, navigation, titles, the instants sent to
// the core and the date texts the calendar shows in the interface language (Romanian keeps its
// own fixed names).
// Days are always built from year, month and day (never by adding 24 hours), so DST days of 23
// or 25 hours keep their midnights.

export type CalMode = 'month' | 'week' | 'day';

export const WEEKDAYS = ['Lun', 'Mar', 'Mie', 'Joi', 'Vin', 'Sâm', 'Dum'] as const;
export const MONTHS = [
  'Ianuarie', 'Februarie', 'Martie', 'Aprilie', 'Mai', 'Iunie',
  'Iulie', 'August', 'Septembrie', 'Octombrie', 'Noiembrie', 'Decembrie',
] as const;

export const HOUR_MS = 3600_000;

/** Local midnight of the day of `d`. */
export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** Local midnight `n` calendar days after the day of `d`. */
export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

/** "2024-03-05": the local year, month and day; the key of a day's bucket. */
export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** The local midnight of a "YYYY-MM-DD" text; null when it is not one. */
export function parseDayKey(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dayKey(d) === key ? d : null;
}

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** Monday first: 0 for Monday … 6 for Sunday. */
export function weekdayIndex(d: Date): number {
  return (d.getDay() + 6) % 7;
}

/** The Monday on or before the day of `d`. */
export function mondayOf(d: Date): Date {
  return addDays(d, -weekdayIndex(d));
}

/** The days the grid shows: six weeks from the Monday before the 1st, seven days, or one. */
export function gridDays(mode: CalMode, anchor: Date): Date[] {
  if (mode === 'day') return [startOfDay(anchor)];
  const first = mode === 'month' ? mondayOf(new Date(anchor.getFullYear(), anchor.getMonth(), 1)) : mondayOf(anchor);
  const n = mode === 'month' ? 42 : 7;
  return Array.from({ length: n }, (_, i) => addDays(first, i));
}

/** The anchor after "‹" (-1) or "›" (+1): a month (to its 1st), a week or a day. */
export function step(mode: CalMode, anchor: Date, dir: -1 | 1): Date {
  if (mode === 'month') return new Date(anchor.getFullYear(), anchor.getMonth() + dir, 1);
  return addDays(anchor, mode === 'week' ? 7 * dir : dir);
}

/** The range the core is asked for: the first grid day's midnight to the midnight after the last. */
export function gridRange(days: Date[]): { start: string; end: string } {
  return { start: wireInstant(days[0]), end: wireInstant(addDays(days[days.length - 1], 1)) };
}

/** An instant as the core reads it: UTC with milliseconds and "Z". */
export function wireInstant(d: Date): string {
  return d.toISOString();
}

/**
 * The local midnight of the day an all-day event's text names: its "YYYY-MM-DD" part, whatever
 * zone the rest of the text (if any) was written in. An all-day event is days, not instants: the
 * machine the core runs on and this page may be in different zones.
 */
export function readDay(text: string | null | undefined): Date | null {
  return text ? parseDayKey(text.slice(0, 10)) : null;
}

/** An event's start and end as the core takes them: instants in UTC, an all-day event's days as "YYYY-MM-DD" (the end exclusive). */
export function wireTimes(allDay: boolean, start: Date, end: Date): { start: string; end: string } {
  return allDay ? { start: dayKey(start), end: dayKey(end) } : { start: wireInstant(start), end: wireInstant(end) };
}

/** The instant of an RFC 3339 text in any zone; null when empty or unreadable. */
export function readInstant(text: string | null | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "09:05": local hours and minutes. */
export function hhmm(d: Date): string {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** "vineri, 1 martie 2024": the long Romanian date (a few per screen: no formatter is kept). */
export function longDateRo(d: Date): string {
  return d.toLocaleDateString('ro-RO', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

/** The toolbar's title of the shown range. */
export function rangeTitle(mode: CalMode, days: Date[], lang = 'ro'): string {
  if (lang !== 'ro') return rangeTitleIntl(mode, days, lang);
  const first = days[0];
  if (mode === 'day') return longDateRo(first);
  if (mode === 'month') {
    // The grid's middle day is always in the anchor's month.
    const mid = days[15];
    return `${MONTHS[mid.getMonth()]} ${mid.getFullYear()}`;
  }
  const last = days[days.length - 1];
  if (first.getMonth() === last.getMonth() && first.getFullYear() === last.getFullYear()) {
    return `${first.getDate()} – ${last.getDate()} ${MONTHS[last.getMonth()].toLowerCase()} ${last.getFullYear()}`;
  }
  const short = (d: Date) => MONTHS[d.getMonth()].slice(0, 3).toLowerCase();
  return `${first.getDate()} ${short(first)} – ${last.getDate()} ${short(last)} ${last.getFullYear()}`;
}

/** The day the toolbar's new-event button proposes: today's day number in the anchor's month, at most 28. */
export function newEventDay(anchor: Date, today: Date): Date {
  return new Date(anchor.getFullYear(), anchor.getMonth(), Math.min(today.getDate(), 28));
}

/** Local date `key` ("YYYY-MM-DD") at "HH:MM"; null when either is unreadable. */
export function atTime(key: string, time: string): Date | null {
  const day = parseDayKey(key);
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  if (!day || !m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), Number(m[1]), Number(m[2]));
}

// ---- the same texts in the other interface languages, through Intl

const formats = new Map<string, Intl.DateTimeFormat>();

function format(lang: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = lang + JSON.stringify(options);
  let f = formats.get(key);
  if (!f) {
    try {
      f = new Intl.DateTimeFormat(lang, options);
    } catch {
      f = new Intl.DateTimeFormat(undefined, options);
    }
    formats.set(key, f);
  }
  return f;
}

const LONG: Intl.DateTimeFormatOptions = { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' };

/** The long date (weekday, day, month, year) in `lang`; Romanian as the calendar always wrote it. */
export function longDate(d: Date, lang: string): string {
  return lang === 'ro' ? longDateRo(d) : format(lang, LONG).format(d);
}

/** The seven short weekday names, Monday first. */
export function weekdayNames(lang: string): readonly string[] {
  if (lang === 'ro') return WEEKDAYS;
  const f = format(lang, { weekday: 'short' });
  // 2024-01-01 was a Monday.
  return Array.from({ length: 7 }, (_, i) => f.format(new Date(2024, 0, 1 + i)));
}

function rangeTitleIntl(mode: CalMode, days: Date[], lang: string): string {
  const first = days[0];
  if (mode === 'day') return format(lang, LONG).format(first);
  if (mode === 'month') return format(lang, { month: 'long', year: 'numeric' }).format(days[15]);
  const last = days[days.length - 1];
  const sameMonth = first.getMonth() === last.getMonth() && first.getFullYear() === last.getFullYear();
  return format(lang, { day: 'numeric', month: sameMonth ? 'long' : 'short', year: 'numeric' }).formatRange(first, last);
}
