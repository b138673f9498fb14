// The event form: its fields from an event or a day, and the event it saves (or why it can't).
import type { CalendarAccount, CalendarEvent } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { addDays, atTime, dayKey, hhmm, HOUR_MS, parseDayKey, wireInstant } from './dates';
import { eventSpan } from './events';

export interface EventForm {
  accountId: string;
  summary: string;
  /** "YYYY-MM-DD" */
  date: string;
  /** "HH:MM" */
  startTime: string;
  endTime: string;
  allDay: boolean;
  location: string;
  description: string;
}

/** A new event on `day` in the first calendar account. */
export function newForm(accounts: CalendarAccount[], day: Date): EventForm {
  return {
    accountId: accounts[0]?.id ?? '',
    summary: '',
    date: dayKey(day),
    startTime: '09:00',
    endTime: '10:00',
    allDay: false,
    location: '',
    description: '',
  };
}

/** The form of an existing event, in local time. */
export function editForm(e: CalendarEvent): EventForm {
  const span = eventSpan(e);
  const start = span?.start ?? new Date();
  const end = span?.end ?? new Date(start.getTime() + HOUR_MS);
  return {
    accountId: e.accountId,
    summary: e.summary,
    date: dayKey(start),
    startTime: hhmm(start),
    endTime: hhmm(end),
    allDay: e.allDay,
    location: e.location,
    description: e.description,
  };
}

/**
 * The event a form saves: the edited event's identity (uid, account, calendar, path, colour) with
 * the form's fields, or a new one with those left empty. `error` names what is missing.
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
  let start: Date;
  let end: Date;
  if (f.allDay) {
    // The next midnight rather than 24 hours later: on the day clocks go back, 24 hours after
    // midnight is still the same day and the event would end where it starts.
    start = day;
    end = addDays(day, 1);
  } else {
    start = atTime(f.date, f.startTime) ?? day;
    const e = atTime(f.date, f.endTime);
    end = e && e > start ? e : new Date(start.getTime() + HOUR_MS);
  }
  const fields = {
    summary,
    description: f.description.trim(),
    location: f.location.trim(),
    start: wireInstant(start),
    end: wireInstant(end),
    allDay: f.allDay,
  };
  // An edit keeps everything else of the event as listed (its entity tag among it).
  if (editing) return { event: { ...editing, ...fields } };
  return { event: { uid: '', accountId: f.accountId, calendarName: '', calendarPath: '', path: '', color: '', ...fields } };
}
