// Work asked for in bursts (a refresh at every window the background download stores) done at
// most once per interval: a request while the work runs, or sooner than the interval after it
// started, becomes one run when both have passed; the requests between fold into it.

export interface Timers {
  now(): number;
  later(fn: () => void, ms: number): void;
}

const realTimers: Timers = {
  now: () => Date.now(),
  later: (fn, ms) => void setTimeout(fn, ms),
};

export function coalesce(work: () => Promise<void> | void, intervalMs: number, timers: Timers = realTimers): () => void {
  let running = false;
  let waiting = false;
  let startedAt = -Infinity;
  const start = (): void => {
    waiting = false;
    running = true;
    startedAt = timers.now();
    let done: Promise<void>;
    try {
      done = Promise.resolve(work());
    } catch {
      done = Promise.resolve();
    }
    void done.catch(() => {}).finally(() => {
      running = false;
      if (waiting) schedule();
    });
  };
  const schedule = (): void => {
    const wait = startedAt + intervalMs - timers.now();
    if (wait <= 0) start();
    else timers.later(start, wait);
  };
  return () => {
    if (waiting) return;
    waiting = true;
    if (!running) schedule();
  };
}
