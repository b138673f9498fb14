// The event form: its fields from an event or a day, and the event it saves (or why it can't).
import type { CalendarAccount, CalendarEvent, CalendarInfo } from '../core/types';
import { addDays, atTime, dayKey, hhmm, HOUR_MS, parseDayKey, wireInstant, wireTimes } from './dates';
import { eventSpan } from './events';
import { type Repeat, repeatRule } from './rules';
import { t, tn } from '../i18n/i18n.svelte';

export interface EventForm {
  accountId: string;
  /** The calendar of the account; empty for its first one. */
  calendarPath: string;
  summary: string;
  /** "YYYY-MM-DD": the first day, and the last (the same for an event of one day). */
  date: string;
  endDate: string;
  /** "HH:MM" */
  startTime: string;
  endTime: string;
  allDay: boolean;
  location: string;
  description: string;
  repeat: Repeat;
  /** Minutes before the start, -1 for no reminder. */
  reminder: number;
}

/** The reminders the form offers, in minutes before the start. */
export const REMINDERS = [-1, 0, 5, 15, 30, 60, 1440] as const;

/** A reminder in words ("15 minutes before"). */
export function reminderText(minutes: number): string {
  if (minutes < 0) return t('cal.reminderNone');
  if (minutes === 0) return t('cal.reminderAt');
  if (minutes === 60) return t('cal.reminderHour');
  if (minutes === 1440) return t('cal.reminderDay');
  return tn('count.reminderMinutes', minutes);
}

/** A new event on `day` in the first calendar of the first account. */
export function newForm(accounts: CalendarAccount[], day: Date, calendars: CalendarInfo[] = []): EventForm {
  const accountId = accounts[0]?.id ?? '';
  const first = calendars.find((c) => c.accountId === accountId && !c.error);
  return {
    accountId,
    calendarPath: first?.path ?? '',
    summary: '',
    date: dayKey(day),
    endDate: dayKey(day),
    startTime: '09:00',
    endTime: '10:00',
    allDay: false,
    location: '',
    description: '',
    repeat: { kind: 'none', weekdays: [], ends: 'never', count: 10, until: '' },
    reminder: -1,
  };
}

/** The form of an existing event, in local time (an all-day event's last day is the one before its end). */
export function editForm(e: CalendarEvent): EventForm {
  const span = eventSpan(e);
  const start = span?.start ?? new Date();
  const end = span?.end ?? new Date(start.getTime() + HOUR_MS);
  const last = e.allDay ? addDays(end, -1) : end;
  return {
    accountId: e.accountId,
    calendarPath: e.calendarPath,
    summary: e.summary,
    date: dayKey(start),
    endDate: dayKey(last < start ? start : last),
    startTime: hhmm(start),
    endTime: hhmm(end),
    allDay: e.allDay,
    location: e.location,
    description: e.description,
    repeat: { kind: 'none', weekdays: [], ends: 'never', count: 10, until: '' },
    reminder: e.reminder ?? -1,
  };
}

/**
 * The event a form saves: the edited event's identity (uid, account, calendar, path, colour) with
 * the form's fields, or a new one in the chosen calendar with its rule and reminder. `error`
 * names what is missing.
 */
export function formEvent(
  f: EventForm,
  editing: CalendarEvent | null,
  titleEmpty: string,
): { event: CalendarEvent } | { error: string } {
  if (!f.accountId) return { error: t('cal.errNoCalendar') };
  const summary = f.summary.trim();
  if (!summary) return { error: titleEmpty };
  const day = parseDayKey(f.date);
  if (!day) return { error: t('cal.errNoDate') };
  // A last day before the first (or none) makes an event of one day.
  const lastDay = parseDayKey(f.endDate);
  const endKey = lastDay && lastDay > day ? f.endDate : f.date;
  let start: Date;
  let end: Date;
  if (f.allDay) {
    // The next midnight rather than 24 hours later: on the day clocks go back, 24 hours after
    // midnight is still the same day and the event would end where it starts.
    start = day;
    end = addDays(parseDayKey(endKey) ?? day, 1);
  } else {
    start = atTime(f.date, f.startTime) ?? day;
    const e = atTime(endKey, f.endTime);
    end = e && e > start ? e : new Date(start.getTime() + HOUR_MS);
  }
  const fields = {
    summary,
    description: f.description.trim(),
    location: f.location.trim(),
    ...wireTimes(f.allDay, start, end),
    allDay: f.allDay,
  };
  // An edit keeps everything else of the event as listed (its entity tag among it).
  if (editing) return { event: { ...editing, ...fields } };
  return {
    event: {
      uid: '', accountId: f.accountId, calendarName: '', calendarPath: f.calendarPath, path: '', color: '', ...fields,
      rrule: repeatRule(f.repeat, start, f.allDay), reminder: f.reminder,
    },
  };
}
