// The calendar view's state for one visit: accounts, the events of the shown range and their day
// buckets, mode and anchor, and the open event, pending move and event form. A new one is made on
// every switch to the calendar, so every visit starts on this month and lists afresh.
import { backend, errorText } from '../core/bridge';
import type { CalendarAccount, CalendarEvent, CalendarInfo } from '../core/types';
import { i18n, t } from '../i18n/i18n.svelte';
import { type CalMode, dayKey, gridDays, gridRange, newEventDay, rangeTitle, readInstant, step, wireInstant, wireTimes } from './dates';
import { buildBuckets, eventSpan, movedTimes } from './events';
import { considerReminders } from './reminders';
import { editForm, type EventForm, formEvent, newForm } from './form';

/** For an occurrence of a series: that occurrence alone, or every event of the series. */
export type Scope = 'one' | 'all';

/** A question the view asks before a change: which events of a series, or whether at all. */
export type Ask =
  | { kind: 'delete'; event: CalendarEvent }
  | { kind: 'save'; event: CalendarEvent }
  | { kind: 'account'; account: CalendarAccount };

/** A day the calendar should show next (a reminder clicked), taken by the view that shows it. */
export const calendarFocus = $state<{ day: Date | null }>({ day: null });

export class CalendarView {
  accounts = $state<CalendarAccount[]>([]);
  /** Every account's calendars with their colours (for the form's choice); none when unknown. */
  calendars = $state.raw<CalendarInfo[]>([]);
  /** False until the first account listing answered: the empty state waits for it. */
  accountsLoaded = $state(false);
  events = $state.raw<CalendarEvent[]>([]);
  /** Calendars or accounts whose listing failed, as the core reports them among the events. */
  problems = $state.raw<CalendarEvent[]>([]);
  buckets = $state.raw<Map<string, CalendarEvent[]>>(new Map());
  loading = $state(false);
  error = $state('');
  mode = $state<CalMode>('month');
  anchor = $state.raw<Date>(new Date());

  /** The event whose details are shown. */
  open = $state.raw<CalendarEvent | null>(null);
  /** An event dropped on another day, waiting for confirmation. */
  move = $state.raw<{ event: CalendarEvent; target: Date } | null>(null);
  moving = $state(false);
  /** The event being dragged (drops carry no event of their own). */
  dragging: CalendarEvent | null = null;

  /** The event form: null when closed. */
  form = $state<EventForm | null>(null);
  editing = $state.raw<CalendarEvent | null>(null);
  formError = $state('');
  saving = $state(false);

  accountsDialog = $state(false);

  /** The open question (deleting, or which events of a series a change concerns). */
  ask = $state.raw<Ask | null>(null);
  answering = $state(false);

  days = $derived(gridDays(this.mode, this.anchor));
  title = $derived(rangeTitle(this.mode, this.days, i18n.lang));

  // Only the newest listing is shown: a slower answer to an older range is dropped.
  private generation = 0;

  constructor(private now: () => Date = () => new Date()) {
    this.anchor = now();
  }

  /** The visit's start: accounts (a failure counts as none), then the events. */
  async start(): Promise<void> {
    await this.loadAccounts();
    await this.load();
  }

  async loadAccounts(): Promise<void> {
    try {
      this.accounts = (await backend.ListCalendarAccounts()) ?? [];
    } catch {
      this.accounts = [];
    }
    this.accountsLoaded = true;
    // The calendars come after the accounts: the grid need not wait for their discovery.
    void this.loadCalendars();
  }

  async loadCalendars(): Promise<void> {
    if (!this.accounts.length) {
      this.calendars = [];
      return;
    }
    try {
      this.calendars = (await backend.ListCalendars()) ?? [];
    } catch {
      this.calendars = [];
    }
  }

  /** Lists the events of the shown range. */
  async load(): Promise<void> {
    const gen = ++this.generation;
    if (!this.accounts.length) {
      this.setEvents([]);
      this.loading = false;
      return;
    }
    this.loading = true;
    this.error = '';
    const { start, end } = gridRange(this.days);
    try {
      const events = (await backend.CalendarEvents(start, end)) ?? [];
      if (gen !== this.generation) return;
      this.setEvents(events);
    } catch (e) {
      if (gen !== this.generation) return;
      this.error = errorText(e);
      this.setEvents([]);
    } finally {
      if (gen === this.generation) this.loading = false;
    }
  }

  private setEvents(listed: CalendarEvent[]): void {
    this.events = listed.filter((e) => !e.error);
    this.problems = listed.filter((e) => e.error);
    this.buckets = buildBuckets(this.events);
    considerReminders(this.events);
  }

  go(dir: -1 | 1): Promise<void> {
    this.anchor = step(this.mode, this.anchor, dir);
    return this.load();
  }

  today(): Promise<void> {
    this.anchor = this.now();
    return this.load();
  }

  setMode(mode: CalMode): Promise<void> {
    if (mode === this.mode) return Promise.resolve();
    this.mode = mode;
    return this.load();
  }

  /** The day view of one day (a month cell's "+N"). */
  showDay(day: Date): Promise<void> {
    this.anchor = day;
    this.mode = 'day';
    return this.load();
  }

  // ---- event details

  /** Asks before deleting: whether at all, or for a series which of its events. */
  requestDelete(e: CalendarEvent): void {
    this.open = null;
    this.ask = { kind: 'delete', event: e };
  }

  /** Deletes the event, or for an occurrence of a series that one ('one') or the whole series. */
  async deleteEvent(e: CalendarEvent, scope: Scope = 'all'): Promise<void> {
    this.open = null;
    try {
      if (e.isSeries && scope === 'one') await backend.DeleteCalendarOccurrence(e);
      else await backend.DeleteCalendarEvent(e.accountId, e.path);
    } catch (err) {
      await this.load();
      this.error = errorText(err);
      return;
    }
    await this.load();
  }

  // ---- moving

  /** An event dropped on a day: asks for confirmation unless it is its own start day. */
  drop(e: CalendarEvent, target: Date): void {
    const start = eventSpan(e)?.start;
    if (!start || dayKey(start) === dayKey(target)) return;
    this.move = { event: e, target };
  }

  cancelMove(): void {
    if (!this.moving) this.move = null;
  }

  /** Moves the dropped event; for an occurrence of a series, that one ('one') or the whole series. */
  async confirmMove(scope: Scope = 'one'): Promise<void> {
    const pending = this.move;
    if (!pending || this.moving) return;
    const times = movedTimes(pending.event, pending.target);
    if (!times) return;
    this.moving = true;
    let failure = '';
    try {
      const moved = { ...pending.event, ...wireTimes(pending.event.allDay, times.start, times.end) };
      if (pending.event.isSeries && scope === 'all') await backend.UpdateCalendarSeries(moved);
      else await backend.UpdateCalendarEvent(moved);
    } catch (e) {
      failure = errorText(e);
    } finally {
      this.moving = false;
      this.move = null;
    }
    await this.load();
    if (failure) this.error = failure;
  }

  // ---- the event form

  newEvent(day?: Date): void {
    this.open = null;
    this.editing = null;
    this.form = newForm(this.accounts, day ?? newEventDay(this.anchor, this.now()), this.calendars);
    this.formError = '';
  }

  edit(e: CalendarEvent): void {
    this.open = null;
    this.editing = e;
    this.form = editForm(e);
    this.formError = '';
  }

  closeForm(): void {
    if (!this.saving) this.form = null;
  }

  /** Saves the form; an occurrence of a series asks first which of its events the change is for. */
  async save(scope?: Scope): Promise<void> {
    if (!this.form || this.saving) return;
    const built = formEvent(this.form, this.editing, t('cal.titleEmpty'));
    if ('error' in built) {
      this.formError = built.error;
      return;
    }
    this.formError = '';
    if (this.editing?.isSeries && !scope) {
      this.ask = { kind: 'save', event: built.event };
      return;
    }
    this.saving = true;
    try {
      if (this.editing?.isSeries && scope === 'all') await backend.UpdateCalendarSeries(built.event);
      else if (this.editing) await backend.UpdateCalendarEvent(built.event);
      else await backend.CreateCalendarEvent(built.event.accountId, built.event);
    } catch (e) {
      this.formError = errorText(e);
      return;
    } finally {
      this.saving = false;
    }
    this.form = null;
    this.editing = null;
    await this.load();
  }

  // ---- calendar accounts

  /** Adds an account; the error text when it failed. */
  async addAccount(a: { name: string; url: string; username: string; password: string; insecure: boolean }): Promise<string> {
    const url = a.url.trim();
    const username = a.username.trim();
    if (!url || !username) return t('cal.errUrlUser');
    try {
      await backend.AddCalendarAccount({
        id: '', name: a.name.trim(), url, username, password: a.password, color: '', insecure: a.insecure,
      });
    } catch (e) {
      return errorText(e);
    }
    await this.loadAccounts();
    await this.load();
    return '';
  }

  requestDeleteAccount(a: CalendarAccount): void {
    this.ask = { kind: 'account', account: a };
  }

  /** The answer to the open question: a scope for a series, 'yes' otherwise. */
  async answer(choice: Scope | 'yes'): Promise<void> {
    const a = this.ask;
    if (!a || this.answering) return;
    const scope: Scope = choice === 'one' ? 'one' : 'all';
    this.answering = true;
    try {
      if (a.kind === 'delete') await this.deleteEvent(a.event, scope);
      else if (a.kind === 'save') await this.save(scope);
      else await this.deleteAccount(a.account.id);
    } finally {
      this.answering = false;
      this.ask = null;
    }
  }

  cancelAsk(): void {
    if (!this.answering) this.ask = null;
  }

  async deleteAccount(id: string): Promise<void> {
    let failure = '';
    try {
      await backend.DeleteCalendarAccount(id);
    } catch (e) {
      failure = errorText(e);
    }
    await this.loadAccounts();
    await this.load();
    if (failure) this.error = failure;
  }
}
