// Repeating events: the RRULE a form's choice makes, and a rule said in words for the details.
// Weekday names come from the browser's own locale data in the interface language.
import { lookup } from '../i18n/i18n.svelte';
import { dayKey, parseDayKey, weekdayIndex } from './dates';

export type RepeatKind = 'none' | 'daily' | 'weekly' | 'monthly' | 'monthlyNth' | 'yearly';

export interface Repeat {
  kind: RepeatKind;
  /** For a weekly rule: 0 = Monday … 6 = Sunday; none means the start's weekday. */
  weekdays: number[];
  ends: 'never' | 'count' | 'until';
  count: number;
  /** "YYYY-MM-DD", the last day an occurrence may fall on. */
  until: string;
}

const BYDAY = ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'] as const;

/** Which of its weekday in the month a day is: 1…4, or -1 for the last (the fifth is always last). */
export function nthOfMonth(d: Date): number {
  const n = Math.ceil(d.getDate() / 7);
  return n >= 5 ? -1 : n;
}

function compactUTC(d: Date): string {
  return d.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

/** The RRULE value of a choice for a series starting at `start`; '' for none. */
export function repeatRule(r: Repeat, start: Date, allDay: boolean): string {
  let rule: string;
  switch (r.kind) {
    case 'none':
      return '';
    case 'daily':
      rule = 'FREQ=DAILY';
      break;
    case 'weekly': {
      const days = [...new Set(r.weekdays.length ? r.weekdays : [weekdayIndex(start)])].sort((a, b) => a - b);
      rule = `FREQ=WEEKLY;BYDAY=${days.map((d) => BYDAY[d]).join(',')}`;
      break;
    }
    case 'monthly':
      rule = `FREQ=MONTHLY;BYMONTHDAY=${start.getDate()}`;
      break;
    case 'monthlyNth':
      rule = `FREQ=MONTHLY;BYDAY=${nthOfMonth(start)}${BYDAY[weekdayIndex(start)]}`;
      break;
    case 'yearly':
      rule = 'FREQ=YEARLY';
      break;
  }
  if (r.ends === 'count' && r.count >= 1) rule += `;COUNT=${Math.floor(r.count)}`;
  const until = r.ends === 'until' ? parseDayKey(r.until) : null;
  if (until) {
    // The whole last day counts; a timed series' UNTIL is that day's end in UTC.
    rule += allDay ? `;UNTIL=${dayKey(until).replace(/-/g, '')}`
      : `;UNTIL=${compactUTC(new Date(until.getFullYear(), until.getMonth(), until.getDate(), 23, 59, 59))}`;
  }
  return rule;
}

/** A weekday's name (0 = Monday) in the language. */
export function weekdayName(lang: string, i: number, width: 'long' | 'short' = 'long'): string {
  // 1 January 2024 was a Monday.
  return new Date(2024, 0, 1 + i).toLocaleDateString(lang, { weekday: width });
}

function parts(rrule: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const p of rrule.split(';')) {
    const [k, v] = p.split('=');
    if (k && v !== undefined) out.set(k.toUpperCase(), v);
  }
  return out;
}

/** The rule in words ("Every week on Monday, 5 times"); a rule beyond the form's kinds is shown as written. */
export function ruleText(rrule: string, lang: string): string {
  const p = parts(rrule);
  const tr = (key: string, params?: Record<string, string | number>) => lookup(lang, key, params);
  const interval = Number(p.get('INTERVAL') ?? '1');
  const known = new Set(['FREQ', 'BYDAY', 'BYMONTHDAY', 'COUNT', 'UNTIL', 'INTERVAL', 'WKST']);
  let text = '';
  const byday = p.get('BYDAY')?.split(',') ?? [];
  const dayOf = (code: string) => BYDAY.indexOf(code.slice(-2) as (typeof BYDAY)[number]);
  if (interval === 1 && [...p.keys()].every((k) => known.has(k))) {
    switch (p.get('FREQ')) {
      case 'DAILY':
        if (!byday.length && !p.has('BYMONTHDAY')) text = tr('cal.ruleDaily');
        break;
      case 'WEEKLY':
        if (byday.every((d) => /^(MO|TU|WE|TH|FR|SA|SU)$/.test(d)) && !p.has('BYMONTHDAY')) {
          text = byday.length ? tr('cal.ruleWeeklyOn', { days: byday.map((d) => weekdayName(lang, dayOf(d))).join(', ') })
            : tr('cal.ruleWeekly');
        }
        break;
      case 'MONTHLY': {
        const md = p.get('BYMONTHDAY');
        const nth = /^(-1|[1-4])(MO|TU|WE|TH|FR|SA|SU)$/.exec(byday.length === 1 ? byday[0] : '');
        if (md && /^\d+$/.test(md) && !byday.length) text = tr('cal.ruleMonthlyDay', { day: md });
        else if (nth && !md) text = tr('cal.ruleMonthlyNth', { nth: tr(nth[1] === '-1' ? 'cal.nthLast' : `cal.nth${nth[1]}`), weekday: weekdayName(lang, dayOf(nth[2])) });
        else if (!md && !byday.length) text = tr('cal.ruleMonthly');
        break;
      }
      case 'YEARLY':
        if (!byday.length && !p.has('BYMONTHDAY')) text = tr('cal.ruleYearly');
        break;
    }
  }
  if (!text) return tr('cal.ruleOther', { rule: rrule });
  const count = p.get('COUNT');
  if (count) return tr('cal.ruleCount', { rule: text, n: count });
  const until = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})(Z?))?$/.exec(p.get('UNTIL') ?? '');
  if (until) {
    const [y, mo, da, h, mi, se, z] = until.slice(1).map((x) => x ?? '');
    // A UTC end names the local day it falls on.
    const d = z ? new Date(Date.UTC(+y, +mo - 1, +da, +h, +mi, +se)) : new Date(+y, +mo - 1, +da);
    return tr('cal.ruleUntil', { rule: text, date: d.toLocaleDateString(lang, { day: 'numeric', month: 'long', year: 'numeric' }) });
  }
  return text;
}
