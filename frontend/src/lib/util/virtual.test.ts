import { describe, expect, it } from 'vitest';
import { drawnRange, OVERSCAN, PAGE, refreshSpan, ROW_HEIGHT, scrollTarget, visibleRange, windowFetch } from './virtual';

it('uses 78-pixel rows, pages of 200 and 6 extra rows', () => {
  expect([ROW_HEIGHT, PAGE, OVERSCAN]).toEqual([78, 200, 6]);
});

describe('visibleRange', () => {
  it.each([
    [0, 600, 0, 8], // 600 / 78 = 7.7
    [0, undefined, 0, 9], // unmeasured: 700 pixels
    [0, 0, 0, 9],
    [78, 78, 1, 2],
    [100, 700, 1, 11],
    [-40, 700, 0, 9], // elastic overscroll at the top
  ])('top %d, height %s → %d..%d', (top, height, first, last) => {
    expect(visibleRange(top, height)).toEqual({ first, last });
  });
});

describe('drawnRange', () => {
  it.each([
    [0, 9, 50000, 0, 16],
    [100, 109, 50000, 94, 116],
    [0, 9, 5, 0, 5], // a short list draws all of it
    [45, 54, 50, 39, 50],
    [0, 9, 0, 0, 0],
    [300, 309, 50, 50, 50], // scrolled past the end of a list that shrank: nothing
  ])('rows %d..%d of %d → [%d, %d)', (first, last, total, from, to) => {
    expect(drawnRange(first, last, total)).toEqual({ from, to });
  });
});

describe('windowFetch', () => {
  it.each([
    ['initial load covers the top', 0, 9, 50000, 0, 600, null],
    ['margin still inside', 150, 159, 50000, 0, 600, null],
    ['margin below runs out', 201, 210, 50000, 0, 600, { offset: 0, count: 810 }],
    ['middle of a big folder', 25000, 25009, 50000, 0, 600, { offset: 24600, count: 1009 }],
    ['back to the top after the middle', 0, 9, 50000, 24600, 1009, { offset: 0, count: 609 }],
    ['margin above runs out', 24700, 24709, 50000, 24600, 1009, { offset: 24300, count: 1009 }],
    ['near the end, cut at the total', 49990, 49999, 50000, 0, 600, { offset: 49590, count: 410 }],
    ['whole short folder loaded', 0, 9, 120, 0, 120, null],
    ['short folder, nothing loaded yet', 0, 9, 120, 0, 0, { offset: 0, count: 120 }],
    ['empty folder', 0, 9, 0, 0, 0, null],
    ['scrolled past a shrunk list', 900, 909, 300, 0, 300, null],
  ])('%s', (_, first, last, total, offset, count, expected) => {
    expect(windowFetch(first, last, total, offset, count)).toEqual(expected);
  });

  it('fetches a window that then satisfies the same check', () => {
    const got = windowFetch(25000, 25009, 50000, 0, 600)!;
    expect(windowFetch(25000, 25009, 50000, got.offset, got.count)).toBeNull();
  });
});

describe('scrollTarget', () => {
  // View of 390 pixels (5 rows) scrolled to row 10.
  it.each([
    ['above: align its top', 8, 780, 390, 624],
    ['first visible row', 10, 780, 390, null],
    ['last fully visible row', 14, 780, 390, null],
    ['below: align its bottom', 15, 780, 390, 858],
    ['far below', 100, 780, 390, 7488],
    ['partly hidden at the top', 9, 790, 390, 702],
    ['view lower than a row: align its top', 20, 0, 50, 1560],
  ])('%s', (_, offset, top, height, target) => {
    expect(scrollTarget(offset, top, height)).toBe(target);
  });
});

describe('refreshSpan', () => {
  it.each([
    // first, last, loaded offset, loaded count → offset, count
    ['at the top: the first page', 0, 10, 0, 600, 0, 200],
    ['near the top: from the window start to the margin', 150, 160, 0, 600, 0, 261],
    ['in the middle: the drawn rows with a margin', 25000, 25010, 24600, 1011, 24900, 211],
    ['near the window end: cut at its end', 25550, 25560, 24600, 1011, 25450, 161],
    ['a window shorter than a page: read whole, a page at least', 0, 10, 0, 120, 0, 200],
    ['the view left the window: read whole', 40000, 40010, 24600, 1011, 24600, 1011],
  ])('%s', (_what, first, last, offset, count, wantOffset, wantCount) => {
    expect(refreshSpan(first, last, offset, count)).toEqual({ offset: wantOffset, count: wantCount });
  });
});
