import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UNDO_MS, UndoStack, undo } from './undo.svelte';

describe('undo stack', () => {
  it('offers the newest change until it expires, then the one before while that lasts', () => {
    const s = new UndoStack(8000);
    const a = s.push('a', async () => {}, 0);
    const b = s.push('b', async () => {}, 5000);
    expect(s.current(5000)?.id).toBe(b.id);
    expect(s.take(b.id, 6000)?.text).toBe('b');
    expect(s.current(6000)?.id).toBe(a.id);
    expect(s.current(8000)).toBeUndefined(); // a lived 0..8000
    expect(s.take(a.id, 8000)).toBeUndefined();
  });

  it('takes an entry once, and not after its time', () => {
    const s = new UndoStack(8000);
    const a = s.push('a', async () => {}, 0);
    expect(s.take(a.id, 7999)?.id).toBe(a.id);
    expect(s.take(a.id, 7999)).toBeUndefined();
    const b = s.push('b', async () => {}, 0);
    expect(s.take(b.id, 8000)).toBeUndefined();
  });

  it('forgets a dismissed entry', () => {
    const s = new UndoStack(8000);
    const a = s.push('a', undefined, 0);
    s.dismiss(a.id);
    expect(s.current(1)).toBeUndefined();
  });
});

describe('undo notice', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    undo.dismiss();
    vi.useRealTimers();
  });

  it('shows for eight seconds, and Undo runs the way back once', async () => {
    const revert = vi.fn(async () => {});
    undo.offer('Moved 3 messages to Archive', revert);
    expect(undo.shown?.text).toBe('Moved 3 messages to Archive');
    vi.advanceTimersByTime(UNDO_MS - 1);
    expect(undo.shown).not.toBeNull();
    expect(await undo.run()).toBe(true);
    expect(revert).toHaveBeenCalledTimes(1);
    expect(undo.shown).toBeNull();
    expect(await undo.run()).toBe(false);
    expect(revert).toHaveBeenCalledTimes(1);
  });

  it('goes away after eight seconds, and then undoes nothing', async () => {
    const revert = vi.fn(async () => {});
    undo.offer('Deleted 1 message', revert);
    vi.advanceTimersByTime(UNDO_MS);
    expect(undo.shown).toBeNull();
    expect(await undo.run()).toBe(false);
    expect(revert).not.toHaveBeenCalled();
  });

  it('a failed undo is reported', async () => {
    const failed = vi.fn();
    undo.failed = failed;
    undo.offer('x', async () => {
      throw new Error('server said no');
    });
    await undo.run();
    expect(failed).toHaveBeenCalledWith(new Error('server said no'));
    expect(undo.busy).toBe(false);
  });

  it('a notice without a way back offers no undo', async () => {
    undo.offer('Deleted 1 message for good');
    expect(undo.shown?.revert).toBeUndefined();
    expect(await undo.run()).toBe(false);
  });
});
