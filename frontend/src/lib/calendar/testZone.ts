// Runs a block of a test in a named time zone (Node re-reads TZ when it is assigned).
import { afterEach, beforeEach } from 'vitest';

/**
 * Every test of the calling file runs in `zone` unless it calls `setZone` itself; so do the
 * tables of cases, which are built when the file loads.
 */
export function useZone(zone: string): void {
  process.env.TZ = zone;
  let saved: string | undefined;
  beforeEach(() => {
    saved = process.env.TZ;
    process.env.TZ = zone;
  });
  afterEach(() => {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  });
}

export function setZone(zone: string): void {
  process.env.TZ = zone;
}
