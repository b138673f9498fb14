import { describe, expect, it } from 'vitest';
import type { CalendarAccount, CalendarEvent } from '../core/types';
import { editForm, type EventForm, formEvent, newForm } from './form';
import { setZone, useZone } from './testZone';

useZone('Europe/Bucharest');

const account: CalendarAccount = { id: 'cal-x', name: 'X', url: 'u', username: 'x', password: '', color: '#107C10', insecure: false };

function form(over: Partial<EventForm>): EventForm {
  // A form whose first day is changed is still one day long unless its last day is given.
  return { ...newForm([account], new Date(2024, 4, 1)), summary: 'Standup', ...(over.date ? { endDate: over.date } : {}), ...over };
}

describe('saving the form', () => {
  it.each([
    ['timed', {}, '2024-05-01T06:00:00.000Z', '2024-05-01T07:00:00.000Z'],
    ['end before start: one hour', { startTime: '15:00', endTime: '14:00' }, '2024-05-01T12:00:00.000Z', '2024-05-01T13:00:00.000Z'],
    ['end equal to start: one hour', { startTime: '15:00', endTime: '15:00' }, '2024-05-01T12:00:00.000Z', '2024-05-01T13:00:00.000Z'],
    // All-day events go as days, never as instants: the core may run in another zone.
    ['all-day: the day to the next', { allDay: true }, '2024-05-01', '2024-05-02'],
    ['all-day on the 25-hour day still ends on the next day', { allDay: true, date: '2024-10-27' }, '2024-10-27', '2024-10-28'],
    ['all-day on the 23-hour day', { allDay: true, date: '2024-03-31' }, '2024-03-31', '2024-04-01'],
  ])('%s', (_, over, start, end) => {
    const r = formEvent(form(over), null, 'title!');
    if (!('event' in r)) throw new Error(r.error);
    expect([r.event.start, r.event.end]).toEqual([start, end]);
  });

  it.each([
    ['no account', { accountId: '' }, 'Alege un calendar.'],
    ['blank title', { summary: '   ' }, 'title!'],
    ['no date', { date: '' }, 'Alege o dată.'],
  ])('%s stops before any call', (_, over, error) => {
    expect(formEvent(form(over), null, 'title!')).toEqual({ error });
  });

  it('a new event has empty identity and trimmed texts; an edit keeps the event identity', () => {
    const r = formEvent(form({ summary: ' A ', location: ' Room ', description: ' d ' }), null, '');
    expect(r).toMatchObject({ event: { uid: '', path: '', calendarPath: '', calendarName: '', color: '', accountId: 'cal-x', summary: 'A', location: 'Room', description: 'd' } });
    const old: CalendarEvent = {
      uid: 'u1', accountId: 'cal-y', calendarName: 'Work', calendarPath: '/c/', path: '/c/u1.ics', summary: 'Old',
      description: '', location: '', start: '2024-05-01T09:00:00+03:00', end: '', allDay: false, color: '#A4262C',
    };
    const f = editForm(old);
    expect(f).toMatchObject({ accountId: 'cal-y', date: '2024-05-01', startTime: '09:00', endTime: '10:00', allDay: false });
    const e = formEvent({ ...f, summary: 'New' }, old, '');
    expect(e).toMatchObject({ event: { uid: 'u1', accountId: 'cal-y', calendarName: 'Work', calendarPath: '/c/', path: '/c/u1.ics', color: '#A4262C', summary: 'New' } });
  });

  it('an all-day event is its days in any zone of the browser and of the core', () => {
    for (const zone of ['Pacific/Auckland', 'America/Los_Angeles', 'Europe/Bucharest']) {
      setZone(zone);
      // Listed by a core in Los Angeles: local midnights there.
      const e: CalendarEvent = {
        uid: 'u', accountId: 'cal-x', calendarName: '', calendarPath: '', path: '/c/u.ics', summary: 'Day', description: '',
        location: '', start: '2027-01-09T00:00:00-08:00', end: '2027-01-10T00:00:00-08:00', allDay: true, color: '',
      };
      const f = editForm(e);
      expect([f.date, f.allDay], zone).toEqual(['2027-01-09', true]);
      expect(formEvent({ ...f, summary: 'Renamed' }, e, ''), zone).toMatchObject({ event: { start: '2027-01-09', end: '2027-01-10' } });
    }
  });

  it('a new event goes to the chosen calendar with its rule and reminder; several days end after the last', () => {
    const r = formEvent(form({ calendarPath: '/x/home/', endDate: '2024-05-03', allDay: true, reminder: 15,
      repeat: { kind: 'weekly', weekdays: [2], ends: 'count', count: 4, until: '' } }), null, '');
    expect(r).toMatchObject({ event: { calendarPath: '/x/home/', start: '2024-05-01', end: '2024-05-04', rrule: 'FREQ=WEEKLY;BYDAY=WE;COUNT=4', reminder: 15 } });
    const timed = formEvent(form({ endDate: '2024-05-02', startTime: '22:00', endTime: '02:00' }), null, '');
    expect(timed).toMatchObject({ event: { start: '2024-05-01T19:00:00.000Z', end: '2024-05-01T23:00:00.000Z', rrule: '', reminder: -1 } });
    // A last day before the first makes one day.
    expect(formEvent(form({ endDate: '2024-04-20', allDay: true }), null, '')).toMatchObject({ event: { start: '2024-05-01', end: '2024-05-02' } });
    expect(newForm([account], new Date(2024, 4, 1), [
      { accountId: 'cal-x', accountName: 'X', path: '', name: '', color: '', error: 'down' },
      { accountId: 'cal-x', accountName: 'X', path: '/x/work/', name: 'Work', color: '#107C10' },
    ]).calendarPath).toBe('/x/work/');
  });

  it('the edit form shows an event given in UTC in local time', () => {
    const f = editForm({
      uid: 'u', accountId: 'cal-x', calendarName: '', calendarPath: '', path: '', summary: 'Late', description: '', location: '',
      start: '2024-05-01T21:30:00Z', end: '2024-05-01T22:15:00Z', allDay: false, color: '',
    });
    expect([f.date, f.startTime, f.endTime]).toEqual(['2024-05-02', '00:30', '01:15']);
  });
});
