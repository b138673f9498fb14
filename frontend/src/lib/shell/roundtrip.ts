// `#bench=N` in the page address: time N trivial calls through the bridge and write the figures to
// the boot log (the desktop round-trip benchmark reads them there).
import { backend } from '../core/bridge';

export async function roundTripBench(hash: string): Promise<void> {
  const n = Number(/bench=(\d+)/.exec(hash)?.[1] ?? 0);
  if (!n) return;
  const times: number[] = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await backend.IsOffline();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const q = (p: number) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(3);
  await backend.BootMark(`bench IsOffline n=${n} p50=${q(0.5)}ms p99=${q(0.99)}ms`).catch(() => {});
}
