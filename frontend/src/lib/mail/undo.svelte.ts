// The last change to messages that can be taken back: its notice shows for a few seconds
// ("Moved 3 messages to Archive · Undo"), and Undo (or Ctrl+Z meanwhile) runs its way back.
// Only the latest change is offered: a new one replaces the notice. It imports no other state
// module; whoever makes a change says how to undo it.

export const UNDO_MS = 8000;

export interface UndoEntry {
  id: number;
  /** The notice's text, already in the interface language. */
  text: string;
  /** Undefined when the change can't be taken back (the server did not say where it went). */
  revert?: () => Promise<void>;
  expires: number;
}

export class UndoStack {
  private entries: UndoEntry[] = [];
  private next = 1;

  constructor(private readonly ttl = UNDO_MS) {}

  push(text: string, revert: (() => Promise<void>) | undefined, now: number): UndoEntry {
    const e: UndoEntry = { id: this.next++, text, revert, expires: now + this.ttl };
    this.entries.push(e);
    return e;
  }

  /** The change on offer at `now`: the newest one not yet expired, taken back or dismissed. */
  current(now: number): UndoEntry | undefined {
    this.entries = this.entries.filter((e) => e.expires > now);
    return this.entries[this.entries.length - 1];
  }

  /** Takes the entry off the stack; true when it was still on offer. */
  take(id: number, now: number): UndoEntry | undefined {
    const e = this.current(now) && this.entries.find((x) => x.id === id);
    if (e) this.entries = this.entries.filter((x) => x !== e);
    return e;
  }

  dismiss(id: number): void {
    this.entries = this.entries.filter((x) => x.id !== id);
  }
}

class Undo {
  private stack = new UndoStack();
  private timer: ReturnType<typeof setTimeout> | undefined;
  /** The notice on show. */
  shown = $state<UndoEntry | null>(null);
  busy = $state(false);
  /** Called with the error of a failed undo (the shell reports it). */
  failed: (e: unknown) => void = () => {};

  offer(text: string, revert?: () => Promise<void>): void {
    this.show(this.stack.push(text, revert, Date.now()));
  }

  private show(e: UndoEntry | undefined): void {
    clearTimeout(this.timer);
    this.shown = e ?? null;
    if (e) this.timer = setTimeout(() => this.show(this.stack.current(Date.now())), Math.max(0, e.expires - Date.now()));
  }

  /** Undoes the change on show; false when there was none to undo. */
  async run(): Promise<boolean> {
    const e = this.shown && this.stack.take(this.shown.id, Date.now());
    if (!e || !e.revert) return false;
    this.show(this.stack.current(Date.now()));
    this.busy = true;
    try {
      await e.revert();
    } catch (err) {
      this.failed(err);
    } finally {
      this.busy = false;
    }
    return true;
  }

  dismiss(): void {
    if (this.shown) this.stack.dismiss(this.shown.id);
    this.show(this.stack.current(Date.now()));
  }
}

export const undo = new Undo();
