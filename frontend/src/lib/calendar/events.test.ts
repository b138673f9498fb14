import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../core/types';
import { dayKey } from './dates';
import { buildBuckets, eventDays, layoutDay, movedTimes } from './events';
import { setZone, useZone } from './testZone';

useZone('Europe/Bucharest');

function ev(start: string, end: string, extra: Partial<CalendarEvent> = {}): CalendarEvent {
  return {
    uid: extra.summary ?? start, accountId: 'a', calendarName: '', calendarPath: '', path: '/p.ics',
    summary: '', description: '', location: '', start, end, allDay: false, color: '', ...extra,
  };
}

describe('days of an event', () => {
  it.each([
    ['timed 23:00–01:00 shows on both days', ev('2024-05-01T23:00:00+03:00', '2024-05-02T01:00:00+03:00'), ['2024-05-01', '2024-05-02']],
    ['timed ending exactly at midnight stays on its day', ev('2024-05-01T23:00:00+03:00', '2024-05-02T00:00:00+03:00'), ['2024-05-01']],
    ['all-day midnight to midnight: one day', ev('2024-05-01T00:00:00+03:00', '2024-05-02T00:00:00+03:00', { allDay: true }), ['2024-05-01']],
    ['all-day over three days', ev('2024-05-30T00:00:00+03:00', '2024-06-02T00:00:00+03:00', { allDay: true }), ['2024-05-30', '2024-05-31', '2024-06-01']],
    ['all-day across the autumn DST change (a 25-hour day)', ev('2024-10-26T00:00:00+03:00', '2024-10-28T00:00:00+02:00', { allDay: true }), ['2024-10-26', '2024-10-27']],
    ['no end: one hour', ev('2024-05-01T23:30:00+03:00', ''), ['2024-05-01', '2024-05-02']],
    ['given in UTC, read in local time', ev('2024-05-01T22:30:00Z', '2024-05-01T23:00:00Z'), ['2024-05-02']],
    ['zero length', ev('2024-05-01T10:00:00+03:00', '2024-05-01T10:00:00+03:00'), ['2024-05-01']],
    ['no start: nowhere', ev('', '2024-05-01T10:00:00+03:00'), []],
  ])('%s', (_, e, want) => {
    expect(eventDays(e).map(dayKey)).toEqual(want);
  });

  it('an event covers at most 60 days', () => {
    expect(eventDays(ev('2024-01-01T00:00:00+02:00', '2025-01-01T00:00:00+02:00', { allDay: true }))).toHaveLength(60);
  });

  it('buckets put all-day events first, then by start instant, whatever the zone they come in', () => {
    const b = buildBuckets([
      ev('2024-05-01T10:00:00+03:00', '2024-05-01T11:00:00+03:00', { summary: 'ten' }),
      ev('2024-05-01T05:00:00Z', '2024-05-01T06:00:00Z', { summary: 'eight' }),
      ev('2024-05-01T00:00:00+03:00', '2024-05-02T00:00:00+03:00', { allDay: true, summary: 'all' }),
      ev('2024-04-30T22:00:00+03:00', '2024-05-01T02:00:00+03:00', { summary: 'night' }),
    ]);
    expect(b.get('2024-05-01')?.map((e) => e.summary)).toEqual(['all', 'night', 'eight', 'ten']);
    expect(b.get('2024-04-30')?.map((e) => e.summary)).toEqual(['night']);
  });
});

describe('time grid of a day', () => {
  const day = new Date(2024, 4, 1);
  const at = (h: number, m = 0) => `2024-05-01T${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}:00+03:00`;

  it('lays overlapping events side by side and lone ones full width', () => {
    const { timed } = layoutDay(day, [
      ev(at(9), at(11), { summary: 'A' }),
      ev(at(10), at(12), { summary: 'B' }),
      ev(at(10, 30), at(11, 30), { summary: 'C' }),
      ev(at(11), at(13), { summary: 'D' }), // A's column is free again at 11:00
      ev(at(14), at(15), { summary: 'E' }),
    ]);
    const got = Object.fromEntries(timed.map((p) => [p.event.summary, [p.top, p.bottom, p.lane, p.lanes]]));
    expect(got).toEqual({
      A: [540, 660, 0, 3], B: [600, 720, 1, 3], C: [630, 690, 2, 3], D: [660, 780, 0, 3], E: [840, 900, 0, 1],
    });
  });

  it('clips events crossing midnight and marks where they continue', () => {
    const night = ev('2024-04-30T22:00:00+03:00', at(2));
    const late = ev(at(23), '2024-05-02T01:00:00+03:00');
    const { timed } = layoutDay(day, [night, late]);
    expect(timed.map((p) => [p.top, p.bottom, p.fromBefore, p.intoAfter])).toEqual([[0, 120, true, false], [1380, 1440, false, true]]);
  });

  it('puts all-day events and timed ones covering the whole day in the all-day row', () => {
    const allDay = ev(at(0), '2024-05-02T00:00:00+03:00', { allDay: true });
    const long = ev('2024-04-30T12:00:00+03:00', '2024-05-02T12:00:00+03:00');
    const { allDay: row, timed } = layoutDay(day, [allDay, long, ev(at(8), at(9))]);
    expect(row).toEqual([allDay, long]);
    expect(timed).toHaveLength(1);
  });

  it('gives very short events a drawable height', () => {
    const { timed } = layoutDay(day, [ev(at(9), at(9, 5)), ev(at(9, 10), at(9, 20))]);
    expect(timed.map((p) => [p.top, p.bottom, p.lanes])).toEqual([[540, 570, 2], [550, 580, 2]]);
  });

  it('places by wall-clock time on the day the clocks go back', () => {
    const dst = new Date(2024, 9, 27);
    const { timed } = layoutDay(dst, [ev('2024-10-27T05:00:00+02:00', '2024-10-27T06:30:00+02:00')]);
    expect([timed[0].top, timed[0].bottom]).toEqual([300, 390]);
  });
});

describe('moving to another day', () => {
  it.each([
    ['timed keeps its time of day and length', ev('2024-05-01T09:15:00+03:00', '2024-05-01T10:45:00+03:00'), new Date(2024, 4, 7), '2024-05-07T06:15:00.000Z', '2024-05-07T07:45:00.000Z'],
    ['timed without end becomes one hour', ev('2024-05-01T09:00:00+03:00', ''), new Date(2024, 3, 28), '2024-04-28T06:00:00.000Z', '2024-04-28T07:00:00.000Z'],
    ['seconds are dropped', ev('2024-05-01T09:00:42+03:00', '2024-05-01T10:00:42+03:00'), new Date(2024, 4, 2), '2024-05-02T06:00:00.000Z', '2024-05-02T07:00:00.000Z'],
    ['timed across the spring change keeps local time', ev('2024-03-30T09:00:00+02:00', '2024-03-30T10:00:00+02:00'), new Date(2024, 2, 31), '2024-03-31T06:00:00.000Z', '2024-03-31T07:00:00.000Z'],
    ['all-day moves by whole days onto the autumn change', ev('2024-10-20T00:00:00+03:00', '2024-10-21T00:00:00+03:00', { allDay: true }), new Date(2024, 9, 27), '2024-10-26T21:00:00.000Z', '2024-10-27T22:00:00.000Z'],
    ['all-day listed by a core in another zone', ev('2024-10-20T00:00:00-07:00', '2024-10-21T00:00:00-07:00', { allDay: true }), new Date(2024, 9, 22), '2024-10-21T21:00:00.000Z', '2024-10-22T21:00:00.000Z'],
    ['a two-day all-day event stays two days', ev('2024-05-01T00:00:00+03:00', '2024-05-03T00:00:00+03:00', { allDay: true }), new Date(2024, 4, 10), '2024-05-09T21:00:00.000Z', '2024-05-11T21:00:00.000Z'],
  ])('%s', (_, e, target, start, end) => {
    const got = movedTimes(e, target);
    expect([got?.start.toISOString(), got?.end.toISOString()]).toEqual([start, end]);
  });

  it('an all-day event listed by a core in Los Angeles shows on its one day in Auckland', () => {
    setZone('Pacific/Auckland');
    const e = ev('2027-01-09T00:00:00-08:00', '2027-01-10T00:00:00-08:00', { allDay: true });
    expect(eventDays(e).map(dayKey)).toEqual(['2027-01-09']);
    expect([...buildBuckets([e]).keys()]).toEqual(['2027-01-09']);
    expect(layoutDay(new Date(2027, 0, 9), [e]).allDay).toEqual([e]);
    const moved = movedTimes(e, new Date(2027, 0, 12));
    expect([moved && dayKey(moved.start), moved && dayKey(moved.end)]).toEqual(['2027-01-12', '2027-01-13']);
  });

  it('moves by local days in New York too', () => {
    setZone('America/New_York');
    const got = movedTimes(ev('2024-11-02T00:00:00-04:00', '2024-11-03T00:00:00-04:00', { allDay: true }), new Date(2024, 10, 3));
    expect([got?.start.toISOString(), got?.end.toISOString()]).toEqual(['2024-11-03T04:00:00.000Z', '2024-11-04T05:00:00.000Z']);
  });
});
