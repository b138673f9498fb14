// The calendar view's state for one visit: accounts, the events of the shown range and their day
// buckets, mode and anchor, and the open event, pending move and event form. A new one is made on
// every switch to the calendar, so every visit starts on this month and lists afresh.
import { backend, errorText } from '../core/bridge';
import type { CalendarAccount, CalendarEvent } from '../core/types';
import { i18n, t } from '../i18n/i18n.svelte';
import { type CalMode, dayKey, gridDays, gridRange, newEventDay, rangeTitle, readInstant, step, wireInstant } from './dates';
import { buildBuckets, movedTimes } from './events';
import { editForm, type EventForm, formEvent, newForm } from './form';

export class CalendarView {
  accounts = $state<CalendarAccount[]>([]);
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

  async deleteEvent(e: CalendarEvent): Promise<void> {
    this.open = null;
    try {
      await backend.DeleteCalendarEvent(e.accountId, e.path);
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
    const start = readInstant(e.start);
    if (!start || dayKey(start) === dayKey(target)) return;
    this.move = { event: e, target };
  }

  cancelMove(): void {
    if (!this.moving) this.move = null;
  }

  async confirmMove(): Promise<void> {
    const pending = this.move;
    if (!pending || this.moving) return;
    const times = movedTimes(pending.event, pending.target);
    if (!times) return;
    this.moving = true;
    let failure = '';
    try {
      await backend.UpdateCalendarEvent({ ...pending.event, start: wireInstant(times.start), end: wireInstant(times.end) });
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
    this.form = newForm(this.accounts, day ?? newEventDay(this.anchor, this.now()));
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

  async save(): Promise<void> {
    if (!this.form || this.saving) return;
    const built = formEvent(this.form, this.editing, t('cal.titleEmpty'));
    if ('error' in built) {
      this.formError = built.error;
      return;
    }
    this.formError = '';
    this.saving = true;
    try {
      if (this.editing) await backend.UpdateCalendarEvent(built.event);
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
