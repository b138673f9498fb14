import { beforeEach, describe, expect, it, vi } from 'vitest';
import { K } from '../core/prefs';
import { COMPACT_ROW_HEIGHT, ROW_HEIGHT, scrollTarget, visibleRange } from '../util/virtual';
import { appearance, READER_PLACES } from './appearance.svelte';

beforeEach(() => {
  localStorage.clear();
  appearance.systemIsDark = false;
  appearance.setTheme('system');
  appearance.setDensity('comfortable');
  appearance.setReader('right');
});

describe('appearance', () => {
  it.each([
    ['system', false, 'light'],
    ['system', true, 'dark'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('theme %s with a dark system %s is %s on the root', (theme, systemDark, want) => {
    appearance.systemIsDark = systemDark;
    appearance.setTheme(theme);
    expect(document.documentElement.dataset.theme).toBe(want);
    expect(localStorage.getItem(K.theme)).toBe(theme);
  });

  it('compact rows fit more than twice as many in the same height', () => {
    appearance.setDensity('compact');
    expect(document.documentElement.dataset.density).toBe('compact');
    expect(localStorage.getItem(K.density)).toBe('compact');
    expect(appearance.rowHeight).toBe(COMPACT_ROW_HEIGHT);
    const rows = (h: number) => visibleRange(0, 900, h).last - visibleRange(0, 900, h).first;
    expect(rows(COMPACT_ROW_HEIGHT)).toBeGreaterThanOrEqual(2 * rows(ROW_HEIGHT));
    // Scrolling a row into view uses the same height.
    expect(scrollTarget(30, 0, 360, COMPACT_ROW_HEIGHT)).toBe(31 * COMPACT_ROW_HEIGHT - 360);
  });

  it.each(READER_PLACES)('the reader %s is kept for the next start', async (place) => {
    appearance.setReader(place);
    expect(localStorage.getItem(K.readerPlace)).toBe(place);
    vi.resetModules();
    const again = (await import('./appearance.svelte')).appearance;
    expect(again.reader).toBe(place);
  });

  it('an unknown stored place reads as the reader on the right', async () => {
    localStorage.setItem(K.readerPlace, 'above');
    vi.resetModules();
    expect((await import('./appearance.svelte')).appearance.reader).toBe('right');
  });
});
