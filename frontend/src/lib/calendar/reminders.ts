// Reminders of calendar events, announced as desktop notifications while Kestro runs: the next
// day's events are listed a little after start and then every quarter of an hour (and whenever
// the calendar view lists events), and a timer waits for each reminder still ahead.
import { backend } from '../core/bridge';
import type { CalendarEvent } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { hhmm } from './dates';
import { eventSpan } from './events';

export const REMINDER_HORIZON_MS = 26 * 3600_000;
const FIRST_CHECK_MS = 20_000;
const CHECK_EVERY_MS = 15 * 60_000;

export interface Due {
  /** One per occurrence and reminder, so that a listing again sets no second timer. */
  key: string;
  at: Date;
  event: CalendarEvent;
}

/** The reminders of the events that go off after `now` and within the horizon, soonest first. */
export function dueReminders(events: CalendarEvent[], now: Date, horizonMs = REMINDER_HORIZON_MS): Due[] {
  const out: Due[] = [];
  for (const e of events) {
    const minutes = e.reminder ?? -1;
    if (e.error || minutes < 0) continue;
    const span = eventSpan(e);
    if (!span) continue;
    const at = new Date(span.start.getTime() - minutes * 60_000);
    if (at <= now || at.getTime() - now.getTime() > horizonMs) continue;
    out.push({ key: `${e.accountId}\n${e.path}\n${e.uid}\n${e.recurrenceId ?? ''}\n${e.start}\n${minutes}`, at, event: e });
  }
  return out.sort((a, b) => a.at.getTime() - b.at.getTime());
}

/** The notification's title and body. */
export function reminderNotice(e: CalendarEvent): { title: string; body: string } {
  const span = eventSpan(e);
  const when = !span ? '' : e.allDay ? t('cal.allDay') : t('cal.reminderStarts', { time: hhmm(span.start) });
  return { title: e.summary || t('cal.noTitle'), body: [when, e.location].filter(Boolean).join(' · ') };
}

const timers = new Map<string, ReturnType<typeof setTimeout>>();
// What a click on a reminder does (the shell shows the event's day in the calendar).
let openEvent: (e: CalendarEvent) => void = () => {};

function announce(e: CalendarEvent): void {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  const { title, body } = reminderNotice(e);
  try {
    const n = new Notification(title, { body, tag: `kestro-reminder-${e.uid}-${e.start}` });
    n.onclick = () => {
      openEvent(e);
      window.focus();
      n.close();
    };
  } catch {
    /* a web view without notifications */
  }
}

/** Sets a timer for each reminder of these events that has none yet. */
export function considerReminders(events: CalendarEvent[], now = new Date()): void {
  for (const d of dueReminders(events, now)) {
    if (timers.has(d.key)) continue;
    timers.set(d.key, setTimeout(() => {
      timers.delete(d.key);
      announce(d.event);
    }, d.at.getTime() - now.getTime()));
  }
}

async function check(): Promise<void> {
  try {
    // Nothing is listed for a program without calendars.
    if (!((await backend.ListCalendarAccounts()) ?? []).length) return;
    const now = new Date();
    const events = (await backend.CalendarEvents(now.toISOString(), new Date(now.getTime() + REMINDER_HORIZON_MS).toISOString())) ?? [];
    considerReminders(events, now);
  } catch {
    /* the next check tries again */
  }
}

let started = false;

/**
 * Starts the checks once per page; `open` is what a click on a reminder does. `firstCheckMs`
 * (the desktop test's) lists the events sooner after start.
 */
export function startReminders(open: (e: CalendarEvent) => void, firstCheckMs = FIRST_CHECK_MS): void {
  if (started) return;
  started = true;
  openEvent = open;
  setTimeout(() => {
    void check();
    setInterval(() => void check(), CHECK_EVERY_MS);
  }, firstCheckMs);
}
