import { describe, expect, it } from 'vitest';
import { coalesce, type Timers } from './coalesce';

// A clock the test moves by hand.
function clock() {
  let now = 0;
  let due: { at: number; fn: () => void }[] = [];
  const timers: Timers = { now: () => now, later: (fn, ms) => void due.push({ at: now + ms, fn }) };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const next = due.filter((d) => d.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      due = due.filter((d) => d !== next);
      now = next.at;
      next.fn();
      await Promise.resolve();
    }
    now = end;
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { timers, advance };
}

describe('coalesce', () => {
  it('runs the first request at once and folds a burst into one run per interval', async () => {
    const c = clock();
    let runs = 0;
    const ask = coalesce(() => void runs++, 1000, c.timers);
    ask();
    expect(runs).toBe(1);
    // A window stored every 100 ms for 2.5 s: at most one run a second, the last request served.
    for (let t = 0; t < 25; t++) {
      await c.advance(100);
      ask();
    }
    await c.advance(1000);
    expect(runs).toBe(4);
    await c.advance(5000);
    expect(runs).toBe(4);
    ask();
    expect(runs).toBe(5);
  });

  it('never overlaps a run still under way, and runs once after it for what came meanwhile', async () => {
    const c = clock();
    const finish: (() => void)[] = [];
    let runs = 0;
    const ask = coalesce(() => new Promise<void>((r) => { runs++; finish.push(r); }), 100, c.timers);
    ask();
    await c.advance(500);
    ask();
    ask();
    expect(runs).toBe(1);
    finish.shift()!();
    await c.advance(0);
    expect(runs).toBe(2);
    finish.shift()!();
    await c.advance(1000);
    expect(runs).toBe(2);
  });

  it('keeps going after a run that failed', async () => {
    const c = clock();
    let runs = 0;
    const ask = coalesce(() => {
      runs++;
      throw new Error('no answer');
    }, 10, c.timers);
    ask();
    await c.advance(20);
    ask();
    await c.advance(20);
    expect(runs).toBe(2);
  });
});
