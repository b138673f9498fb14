// Events placed on days: the per-day buckets of the grid, the time-grid layout of the week and day
// views (overlapping events side by side, the all-day row) and the new times of a moved event.
import type { CalendarEvent } from '../core/types';
import { addDays, dayKey, HOUR_MS, readDay, readInstant, startOfDay } from './dates';

/** An event covers at most this many days of the grid. */
export const MAX_EVENT_DAYS = 60;

/**
 * Start and end instants of an event; the end is the start plus one hour when missing or
 * unreadable. An all-day event spans the local midnights of its days (the end a day later when
 * missing).
 */
export function eventSpan(e: CalendarEvent): { start: Date; end: Date } | null {
  if (e.allDay) {
    const first = readDay(e.start);
    if (!first) return null;
    const after = readDay(e.end);
    return { start: first, end: after && after > first ? after : addDays(first, 1) };
  }
  const start = readInstant(e.start);
  if (!start) return null;
  const end = readInstant(e.end) ?? new Date(start.getTime() + HOUR_MS);
  return { start, end };
}

/** The local days an event shows on, from its start day to its end day. */
export function eventDays(e: CalendarEvent): Date[] {
  const span = eventSpan(e);
  if (!span) return [];
  const first = startOfDay(span.start);
  let last = startOfDay(span.end);
  // An event that ends exactly at a midnight after its start does not touch the day that midnight
  // begins (all-day events always end so; a timed 23:00–00:00 one must not show on the next day).
  if (span.end.getTime() === last.getTime() && span.end > span.start) last = addDays(last, -1);
  const out: Date[] = [];
  for (let d = first; d <= last && out.length < MAX_EVENT_DAYS; d = addDays(d, 1)) out.push(d);
  return out;
}

/** All-day events first, then by start instant. */
export function compareEvents(a: CalendarEvent, b: CalendarEvent): number {
  if (a.allDay !== b.allDay) return a.allDay ? -1 : 1;
  return (eventSpan(a)?.start.getTime() ?? 0) - (eventSpan(b)?.start.getTime() ?? 0);
}

/** Each event under every day it touches, each day's list sorted. */
export function buildBuckets(events: CalendarEvent[]): Map<string, CalendarEvent[]> {
  const out = new Map<string, CalendarEvent[]>();
  for (const e of events) {
    if (e.error) continue;
    for (const d of eventDays(e)) {
      const k = dayKey(d);
      let list = out.get(k);
      if (!list) out.set(k, (list = []));
      list.push(e);
    }
  }
  for (const list of out.values()) list.sort(compareEvents);
  return out;
}

/** A timed event's piece on one day of the time grid, in minutes from local midnight. */
export interface Placed {
  event: CalendarEvent;
  top: number;
  bottom: number;
  /** Column among the overlapping pieces, and how many columns they share. */
  lane: number;
  lanes: number;
  /** The piece continues from the day before / into the day after. */
  fromBefore: boolean;
  intoAfter: boolean;
}

/** Pieces shorter than this are drawn (and so overlap) as if this long. */
export const MIN_PIECE_MIN = 30;

/** Wall-clock minutes of `t` on `day`, 0…1440 (clipped), whatever the day's length. */
function minutesOn(t: Date, day: Date, next: Date): number {
  if (t <= day) return 0;
  if (t >= next) return 1440;
  return t.getHours() * 60 + t.getMinutes() + t.getSeconds() / 60;
}

/**
 * One day of the week or day view: the events of the all-day row (all-day events and timed ones
 * that cover the whole day) and the timed pieces laid out in columns, so that events that overlap
 * stand side by side and each group of overlapping events shares the day's width.
 */
export function layoutDay(day: Date, events: CalendarEvent[]): { allDay: CalendarEvent[]; timed: Placed[] } {
  const from = startOfDay(day);
  const next = addDays(from, 1);
  const allDay: CalendarEvent[] = [];
  const pieces: Placed[] = [];
  for (const e of events) {
    const span = eventSpan(e);
    if (!span) continue;
    if (e.allDay || (span.start <= from && span.end >= next)) {
      allDay.push(e);
      continue;
    }
    const top = minutesOn(span.start, from, next);
    const bottom = Math.max(minutesOn(span.end, from, next), Math.min(1440, top + MIN_PIECE_MIN));
    pieces.push({ event: e, top, bottom, lane: 0, lanes: 1, fromBefore: span.start < from, intoAfter: span.end > next });
  }
  pieces.sort((a, b) => a.top - b.top || b.bottom - a.bottom);
  // Groups of pieces joined by overlaps; in each, a piece takes the first column free at its top.
  let group: Placed[] = [];
  let laneEnds: number[] = [];
  let groupEnd = -1;
  const close = () => {
    for (const p of group) p.lanes = laneEnds.length;
    group = [];
    laneEnds = [];
  };
  for (const p of pieces) {
    if (p.top >= groupEnd) close();
    let lane = laneEnds.findIndex((end) => end <= p.top);
    if (lane < 0) lane = laneEnds.push(0) - 1;
    laneEnds[lane] = p.bottom;
    p.lane = lane;
    group.push(p);
    groupEnd = Math.max(groupEnd, p.bottom);
  }
  close();
  return { allDay, timed: pieces };
}

/**
 * The new start and end of an event dropped on `target`: the same local time of day on the target
 * day, the same length. An all-day event moves by whole days, so its end stays on a midnight
 * also across a DST change.
 */
export function movedTimes(e: CalendarEvent, target: Date): { start: Date; end: Date } | null {
  const span = eventSpan(e);
  if (!span) return null;
  const { start: old, end: oldEnd } = span;
  const start = new Date(target.getFullYear(), target.getMonth(), target.getDate(), old.getHours(), old.getMinutes(), 0);
  if (e.allDay) {
    const days = Math.round((startOfDay(target).getTime() - startOfDay(old).getTime()) / (24 * HOUR_MS));
    const end = addDays(oldEnd, days);
    end.setHours(oldEnd.getHours(), oldEnd.getMinutes(), 0, 0);
    return { start, end };
  }
  return { start, end: new Date(start.getTime() + (oldEnd.getTime() - old.getTime())) };
}
