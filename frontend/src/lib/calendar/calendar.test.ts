import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../core/bridge';
import type { CalendarAccount, CalendarEvent } from '../core/types';
import { CalendarView } from './calendar.svelte';
import { useZone } from './testZone';

useZone('Europe/Bucharest');

// A scripted core: answers from handlers, records calls, and holds back answers on request.
type Handler = (...args: never[]) => unknown;
let handlers: Record<string, Handler>;
let calls: [string, unknown[]][];
let held: (() => void)[];
let hold: Set<string>;

const acct = (id: string): CalendarAccount => ({ id, name: '', url: 'http://dav', username: id, password: '', color: '#107C10', insecure: false });
const ev = (summary: string, start: string, end: string, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
  uid: summary, accountId: 'cal-a', calendarName: 'Work', calendarPath: '/c/', path: `/c/${summary}.ics`,
  summary, description: 'd', location: 'l', start, end, allDay: false, color: '#107C10', ...extra,
});

beforeEach(() => {
  calls = [];
  held = [];
  hold = new Set();
  handlers = {
    ListCalendarAccounts: () => [acct('cal-a')],
    CalendarEvents: () => [ev('standup', '2024-03-05T09:00:00+02:00', '2024-03-05T09:15:00+02:00')],
  };
  setTransport((method, args) => {
    calls.push([method, args]);
    const h = handlers[method];
    const answer = () => {
      try {
        return Promise.resolve(h ? (h as (...a: unknown[]) => unknown)(...args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    };
    if (!hold.has(method)) return answer();
    return new Promise((resolve, reject) => held.push(() => void answer().then(resolve, reject)));
  });
});

const named = (m: string) => calls.filter((c) => c[0] === m);
// "today" is Thursday 14 March 2024, 10:00 in Bucharest.
const view = () => new CalendarView(() => new Date(2024, 2, 14, 10));
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('loading', () => {
  it('starts on this month and asks for the six grid weeks from local midnight, UTC with milliseconds', async () => {
    const cal = view();
    await cal.start();
    expect(cal.title).toBe('Martie 2024');
    expect(named('CalendarEvents')).toEqual([['CalendarEvents', ['2024-02-25T22:00:00.000Z', '2024-04-07T21:00:00.000Z']]]);
    expect(cal.buckets.get('2024-03-05')?.map((e) => e.summary)).toEqual(['standup']);
  });

  it.each([
    ['no accounts', () => [], false],
    ['a failing account listing counts as none', () => { throw new Error('initializing'); }, false],
    ['one account', () => [acct('cal-a')], true],
  ])('%s', async (_, list, asks) => {
    handlers.ListCalendarAccounts = list as Handler;
    const cal = view();
    await cal.start();
    expect(named('CalendarEvents').length > 0).toBe(asks);
    expect(cal.accountsLoaded).toBe(true);
    expect(cal.error).toBe('');
  });

  it('a failed listing shows its text and clears the grid; the next one clears the text', async () => {
    const cal = view();
    await cal.start();
    handlers.CalendarEvents = () => { throw new Error('dată început invalidă: x'); };
    await cal.go(1);
    expect([cal.error, cal.events.length, cal.buckets.size]).toEqual(['dată început invalidă: x', 0, 0]);
    handlers.CalendarEvents = () => [];
    await cal.go(-1);
    expect(cal.error).toBe('');
  });

  it('a calendar whose listing failed is reported apart; the other calendars still show', async () => {
    handlers.ListCalendarAccounts = () => [acct('cal-a'), acct('cal-b')];
    handlers.CalendarEvents = () => [
      { ...ev('', '', ''), uid: '', path: '', accountId: 'cal-b', calendarName: 'Home', error: 'find principal: connect: refused' },
      ev('standup', '2024-03-05T09:00:00+02:00', '2024-03-05T09:15:00+02:00'),
    ];
    const cal = view();
    await cal.start();
    expect(cal.problems.map((p) => [p.calendarName, p.error])).toEqual([['Home', 'find principal: connect: refused']]);
    expect(cal.events.map((e) => e.summary)).toEqual(['standup']);
    expect([...cal.buckets.keys()]).toEqual(['2024-03-05']);
    expect(cal.error).toBe('');
  });

  it('navigation reloads, and a slow answer for a range left behind is dropped', async () => {
    const cal = view();
    await cal.start();
    hold.add('CalendarEvents');
    handlers.CalendarEvents = ((start: string) => [ev(start, '2024-04-10T09:00:00+03:00', '')]) as Handler;
    const first = cal.go(1); // April
    const second = cal.go(1); // May
    expect(cal.title).toBe('Mai 2024');
    held[1]();
    await second;
    held[0]();
    await first;
    expect(cal.events.map((e) => e.summary)).toEqual(['2024-04-28T21:00:00.000Z']);
    expect(cal.loading).toBe(false);
  });

  it.each([
    ['week', 1, '18 – 24 martie 2024'],
    ['week', -1, '4 – 10 martie 2024'],
    ['day', 1, 'vineri, 15 martie 2024'],
  ])('%s mode, step %d: %s', async (mode, dir, title) => {
    const cal = view();
    await cal.start();
    await cal.setMode(mode as 'week');
    await cal.go(dir as 1);
    expect(cal.title).toBe(title);
    expect(named('CalendarEvents')).toHaveLength(3);
  });

  it('picking the current mode asks nothing', async () => {
    const cal = view();
    await cal.start();
    await cal.setMode('month');
    expect(named('CalendarEvents')).toHaveLength(1);
  });
});

describe('moving', () => {
  it('dropping on the same day does nothing; another day asks, and confirming sends every field with the new times', async () => {
    const cal = view();
    await cal.start();
    const e = cal.events[0];
    cal.drop(e, new Date(2024, 2, 5));
    expect(cal.move).toBeNull();
    cal.drop(e, new Date(2024, 2, 7));
    expect(cal.move?.target.getDate()).toBe(7);
    handlers.UpdateCalendarEvent = () => null;
    await cal.confirmMove();
    expect(named('UpdateCalendarEvent')).toEqual([['UpdateCalendarEvent', [{
      ...e, start: '2024-03-07T07:00:00.000Z', end: '2024-03-07T07:15:00.000Z',
    }]]]);
    expect(cal.move).toBeNull();
    expect(named('CalendarEvents')).toHaveLength(2);
  });

  it('a refused move goes to the error line, which the reload does not wipe', async () => {
    const cal = view();
    await cal.start();
    handlers.UpdateCalendarEvent = () => { throw new Error('actualizare eveniment: 403'); };
    cal.drop(cal.events[0], new Date(2024, 2, 8));
    await cal.confirmMove();
    expect([cal.move, cal.moving, cal.error]).toEqual([null, false, 'actualizare eveniment: 403']);
  });
});

describe('the event form', () => {
  it('the toolbar proposes today’s day number in the anchor’s month, at most the 28th', async () => {
    const cal = new CalendarView(() => new Date(2024, 0, 31, 8));
    await cal.start();
    await cal.setMode('week');
    await cal.go(-1); // the week of 22 January
    cal.newEvent();
    expect(cal.form).toMatchObject({ accountId: 'cal-a', date: '2024-01-28', startTime: '09:00', endTime: '10:00', allDay: false });
  });

  it('validation stops before any call; a new event goes to the chosen account', async () => {
    const cal = view();
    await cal.start();
    cal.newEvent(new Date(2024, 2, 20));
    await cal.save();
    expect(cal.formError).toBe('Adaugă un titlu.');
    cal.form!.summary = ' Review ';
    cal.form!.startTime = '15:00';
    cal.form!.endTime = '14:00';
    handlers.CreateCalendarEvent = () => null;
    await cal.save();
    expect(named('CreateCalendarEvent')).toEqual([['CreateCalendarEvent', ['cal-a', {
      uid: '', accountId: 'cal-a', calendarName: '', calendarPath: '', path: '', color: '', summary: 'Review',
      description: '', location: '', start: '2024-03-20T13:00:00.000Z', end: '2024-03-20T14:00:00.000Z', allDay: false,
      rrule: '', reminder: -1,
    }]]]);
    expect(cal.form).toBeNull();
    expect(named('CalendarEvents')).toHaveLength(2);
  });

  it('a failed save keeps the form open with the error', async () => {
    handlers.CalendarEvents = () => [ev('standup', '2024-03-05T09:00:00+02:00', '', { etag: '"e1"' })];
    const cal = view();
    await cal.start();
    cal.edit(cal.events[0]);
    handlers.UpdateCalendarEvent = () => { throw new Error('niciun calendar găsit'); };
    await cal.save();
    expect([cal.formError, cal.saving, cal.form?.summary]).toEqual(['niciun calendar găsit', false, 'standup']);
    expect(named('UpdateCalendarEvent')[0][1][0]).toMatchObject({ uid: 'standup', path: '/c/standup.ics', calendarPath: '/c/', color: '#107C10', etag: '"e1"' });
  });

  it('deleting closes the details and reloads; a failure goes to the error line', async () => {
    const cal = view();
    await cal.start();
    cal.open = cal.events[0];
    handlers.DeleteCalendarEvent = () => { throw new Error('ștergere eveniment: 404'); };
    await cal.deleteEvent(cal.events[0]);
    expect(named('DeleteCalendarEvent')).toEqual([['DeleteCalendarEvent', ['cal-a', '/c/standup.ics']]]);
    expect([cal.open, cal.error]).toEqual([null, 'ștergere eveniment: 404']);
  });
});

describe('occurrences of a series', () => {
  const series = (start: string, end: string, rid: string) =>
    ev('weekly', start, end, { uid: 'w', path: '/c/w.ics', isSeries: true, recurrenceId: rid, etag: '"s1"' });

  beforeEach(() => {
    handlers.CalendarEvents = () => [
      series('2024-03-05T09:00:00+02:00', '2024-03-05T10:00:00+02:00', '20240305T070000Z'),
      ev('single', '2024-03-06T09:00:00+02:00', '2024-03-06T10:00:00+02:00'),
    ];
  });

  it.each([
    ['one', 'UpdateCalendarEvent'],
    ['all', 'UpdateCalendarSeries'],
  ] as const)('saving asks which events; "%s" calls %s with the occurrence named', async (scope, method) => {
    const cal = view();
    await cal.start();
    cal.edit(cal.events[0]);
    cal.form!.summary = 'Renamed';
    cal.form!.startTime = '10:00';
    cal.form!.endTime = '11:00';
    await cal.save();
    expect(cal.ask).toMatchObject({ kind: 'save', event: { summary: 'Renamed', recurrenceId: '20240305T070000Z' } });
    expect(named('UpdateCalendarEvent').length + named('UpdateCalendarSeries').length).toBe(0);
    handlers[method] = () => null;
    await cal.answer(scope);
    expect(named(method)).toEqual([[method, [expect.objectContaining({
      uid: 'w', path: '/c/w.ics', recurrenceId: '20240305T070000Z', etag: '"s1"', summary: 'Renamed',
      start: '2024-03-05T08:00:00.000Z', end: '2024-03-05T09:00:00.000Z',
    })]]]);
    expect([cal.ask, cal.form]).toEqual([null, null]);
  });

  it('a single event saves without asking', async () => {
    const cal = view();
    await cal.start();
    cal.edit(cal.events[1]);
    handlers.UpdateCalendarEvent = () => null;
    await cal.save();
    expect([cal.ask, named('UpdateCalendarEvent').length]).toEqual([null, 1]);
  });

  it.each([
    ['one', 'UpdateCalendarEvent'],
    ['all', 'UpdateCalendarSeries'],
  ] as const)('a dragged occurrence moves "%s" through %s', async (scope, method) => {
    const cal = view();
    await cal.start();
    cal.drop(cal.events[0], new Date(2024, 2, 7));
    handlers[method] = () => null;
    await cal.confirmMove(scope);
    expect(named(method)).toEqual([[method, [expect.objectContaining({
      recurrenceId: '20240305T070000Z', start: '2024-03-07T07:00:00.000Z', end: '2024-03-07T08:00:00.000Z',
    })]]]);
  });

  it('an all-day occurrence moves as days', async () => {
    handlers.CalendarEvents = () => [ev('days', '2024-03-05T00:00:00-08:00', '2024-03-06T00:00:00-08:00', { allDay: true, isSeries: true, recurrenceId: '20240305' })];
    const cal = view();
    await cal.start();
    expect([...cal.buckets.keys()]).toEqual(['2024-03-05']);
    cal.drop(cal.events[0], new Date(2024, 2, 8));
    handlers.UpdateCalendarSeries = () => null;
    await cal.confirmMove('all');
    expect(named('UpdateCalendarSeries')[0][1][0]).toMatchObject({ start: '2024-03-08', end: '2024-03-09', allDay: true });
  });

  it('deleting asks; "only this" removes the occurrence, "all" the object; a single event asks yes or no', async () => {
    const cal = view();
    await cal.start();
    handlers.DeleteCalendarOccurrence = () => null;
    handlers.DeleteCalendarEvent = () => null;
    cal.open = cal.events[0];
    cal.requestDelete(cal.events[0]);
    expect([cal.open, cal.ask?.kind]).toEqual([null, 'delete']);
    expect(named('DeleteCalendarOccurrence').length + named('DeleteCalendarEvent').length).toBe(0);
    await cal.answer('one');
    expect(named('DeleteCalendarOccurrence')).toEqual([['DeleteCalendarOccurrence', [expect.objectContaining({ recurrenceId: '20240305T070000Z' })]]]);
    cal.requestDelete(cal.events[0]);
    await cal.answer('all');
    cal.requestDelete(cal.events[1]);
    await cal.answer('yes');
    expect(named('DeleteCalendarEvent')).toEqual([
      ['DeleteCalendarEvent', ['cal-a', '/c/w.ics']],
      ['DeleteCalendarEvent', ['cal-a', '/c/single.ics']],
    ]);
    expect(cal.ask).toBeNull();
  });
});

describe('calendar accounts', () => {
  it('address and user name are required; adding sends the trimmed fields and the password as typed', async () => {
    handlers.ListCalendarAccounts = () => [];
    const cal = view();
    await cal.start();
    expect(await cal.addAccount({ name: 'x', url: '  ', username: 'u', password: 'p', insecure: false })).toBe('URL și utilizator sunt obligatorii.');
    expect(named('AddCalendarAccount')).toHaveLength(0);
    handlers.AddCalendarAccount = () => acct('cal-u');
    handlers.ListCalendarAccounts = () => [acct('cal-u')];
    expect(await cal.addAccount({ name: ' Home ', url: ' dav.example/ ', username: ' u ', password: ' p ', insecure: true })).toBe('');
    expect(named('AddCalendarAccount')[0][1]).toEqual([{ id: '', name: 'Home', url: 'dav.example/', username: 'u', password: ' p ', color: '', insecure: true }]);
    expect(cal.accounts.map((a) => a.id)).toEqual(['cal-u']);
    expect(named('CalendarEvents')).toHaveLength(1);
  });

  it('a refused account keeps the dialog text and the list unchanged', async () => {
    const cal = view();
    await cal.start();
    handlers.AddCalendarAccount = () => { throw new Error('conectare CalDAV eșuată: 401 Unauthorized'); };
    expect(await cal.addAccount({ name: '', url: 'http://x', username: 'u', password: 'bad', insecure: false }))
      .toBe('conectare CalDAV eșuată: 401 Unauthorized');
    expect(named('ListCalendarAccounts')).toHaveLength(1);
  });

  it('removing an account asks first; cancelling sends nothing', async () => {
    const cal = view();
    await cal.start();
    cal.requestDeleteAccount(cal.accounts[0]);
    expect(cal.ask).toMatchObject({ kind: 'account', account: { id: 'cal-a' } });
    cal.cancelAsk();
    expect([cal.ask, named('DeleteCalendarAccount').length]).toEqual([null, 0]);
    cal.requestDeleteAccount(cal.accounts[0]);
    handlers.DeleteCalendarAccount = () => null;
    await cal.answer('yes');
    expect([cal.ask, named('DeleteCalendarAccount')]).toEqual([null, [['DeleteCalendarAccount', ['cal-a']]]]);
  });

  it('deleting the last account leaves the empty state without a listing', async () => {
    const cal = view();
    await cal.start();
    handlers.DeleteCalendarAccount = () => null;
    handlers.ListCalendarAccounts = () => [];
    await cal.deleteAccount('cal-a');
    await settle();
    expect(named('DeleteCalendarAccount')).toEqual([['DeleteCalendarAccount', ['cal-a']]]);
    expect([cal.accounts.length, cal.events.length, named('CalendarEvents').length]).toEqual([0, 0, 1]);
  });
});
