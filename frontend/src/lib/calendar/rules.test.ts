import { describe, expect, it, vi } from 'vitest';
import type { CalendarEvent } from '../core/types';
import { considerReminders, dueReminders, reminderNotice, startReminders } from './reminders';
import { type Repeat, repeatRule, ruleText } from './rules';
import { useZone } from './testZone';

useZone('Europe/Bucharest');

const rep = (over: Partial<Repeat>): Repeat => ({ kind: 'none', weekdays: [], ends: 'never', count: 10, until: '', ...over });
// Tuesday 14 May 2024, 09:00 in Bucharest: the second Tuesday of its month.
const start = new Date(2024, 4, 14, 9);

describe('the rule a choice makes', () => {
  it.each([
    ['none', rep({}), false, ''],
    ['daily', rep({ kind: 'daily' }), false, 'FREQ=DAILY'],
    ['weekly on the start\'s day', rep({ kind: 'weekly' }), false, 'FREQ=WEEKLY;BYDAY=TU'],
    ['weekly on chosen days, in order', rep({ kind: 'weekly', weekdays: [4, 0, 2] }), false, 'FREQ=WEEKLY;BYDAY=MO,WE,FR'],
    ['monthly on the day', rep({ kind: 'monthly' }), false, 'FREQ=MONTHLY;BYMONTHDAY=14'],
    ['monthly on the n-th weekday', rep({ kind: 'monthlyNth' }), false, 'FREQ=MONTHLY;BYDAY=2TU'],
    ['yearly, 5 times', rep({ kind: 'yearly', ends: 'count', count: 5 }), false, 'FREQ=YEARLY;COUNT=5'],
    ['timed until a day: its end in UTC', rep({ kind: 'daily', ends: 'until', until: '2024-06-01' }), false, 'FREQ=DAILY;UNTIL=20240601T205959Z'],
    ['all-day until a day: the date', rep({ kind: 'daily', ends: 'until', until: '2024-06-01' }), true, 'FREQ=DAILY;UNTIL=20240601'],
  ])('%s', (_, r, allDay, want) => {
    expect(repeatRule(r, start, allDay)).toBe(want);
  });

  it('the fifth weekday of a month is its last', () => {
    expect(repeatRule(rep({ kind: 'monthlyNth' }), new Date(2024, 4, 31, 9), false)).toBe('FREQ=MONTHLY;BYDAY=-1FR');
  });
});

describe('a rule in words', () => {
  it.each([
    ['en', 'FREQ=DAILY', 'Every day'],
    ['en', 'FREQ=WEEKLY;BYDAY=MO,WE', 'Every week on Monday, Wednesday'],
    ['en', 'FREQ=MONTHLY;BYMONTHDAY=14;COUNT=3', 'Every month on day 14, 3 times'],
    ['en', 'FREQ=MONTHLY;BYDAY=-1FR', 'Every month on the last Friday'],
    ['en', 'FREQ=YEARLY;UNTIL=20260101', 'Every year, until January 1, 2026'],
    ['ro', 'FREQ=MONTHLY;BYDAY=2TU', 'În fiecare lună, a doua marți'],
    ['ja', 'FREQ=WEEKLY;BYDAY=FR', '毎週 金曜日'],
    ['en', 'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO', 'Repeats (FREQ=WEEKLY;INTERVAL=2;BYDAY=MO)'],
    ['en', 'FREQ=DAILY;BYHOUR=9,17', 'Repeats (FREQ=DAILY;BYHOUR=9,17)'],
  ])('%s %s', (lang, rule, want) => {
    expect(ruleText(rule, lang)).toBe(want);
  });

  it('a UTC end names the local day it falls on', () => {
    expect(ruleText('FREQ=DAILY;UNTIL=20240601T205959Z', 'en')).toBe('Every day, until June 1, 2024');
  });
});

describe('reminders', () => {
  const ev = (start: string, reminder: number | undefined, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
    uid: 'u', accountId: 'a', calendarName: '', calendarPath: '', path: '/c/u.ics', summary: 'Standup', description: '',
    location: 'Room 4', start, end: '', allDay: false, color: '', reminder, ...extra,
  });
  const now = new Date('2024-05-14T06:00:00Z');

  it('those still ahead within the day, soonest first; none without a reminder', () => {
    const due = dueReminders([
      ev('2024-05-14T08:00:00Z', 15),
      ev('2024-05-14T06:10:00Z', 5, { uid: 'soon' }),
      ev('2024-05-14T06:10:00Z', 15, { uid: 'past' }),
      ev('2024-05-14T09:00:00Z', -1, { uid: 'none' }),
      ev('2024-05-14T09:00:00Z', undefined, { uid: 'absent' }),
      ev('2024-05-16T09:00:00Z', 0, { uid: 'far' }),
    ], now);
    expect(due.map((d) => [d.event.uid, d.at.toISOString()])).toEqual([
      ['soon', '2024-05-14T06:05:00.000Z'],
      ['u', '2024-05-14T07:45:00.000Z'],
    ]);
  });

  it('a reminder pops up when due, once, and its click opens the event', () => {
    vi.useFakeTimers({ now });
    const shown: { title: string; body?: string; onclick: (() => void) | null; close: () => void }[] = [];
    class FakeNotification {
      static permission = 'granted';
      onclick: (() => void) | null = null;
      constructor(readonly title: string, readonly options: NotificationOptions) {
        shown.push(this as never);
      }
      close() {}
    }
    vi.stubGlobal('Notification', FakeNotification);
    const opened: string[] = [];
    try {
      startReminders((e) => opened.push(e.uid), 3_600_000);
      const events = [ev('2024-05-14T06:10:00Z', 5, { uid: 'soon' })];
      considerReminders(events, now);
      considerReminders(events, now);
      vi.advanceTimersByTime(4 * 60_000);
      expect(shown).toHaveLength(0);
      vi.advanceTimersByTime(60_000);
      expect(shown.map((n) => n.title)).toEqual(['Standup']);
      shown[0].onclick!();
      expect(opened).toEqual(['soon']);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it('the notice names the event, its time and place', () => {
    expect(reminderNotice(ev('2024-05-14T08:00:00Z', 15))).toEqual({ title: 'Standup', body: 'Începe la 11:00 · Room 4' });
  });
});
