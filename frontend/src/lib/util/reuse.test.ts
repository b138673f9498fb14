import { describe, expect, it } from 'vitest';
import { reuseItems, samePrefix, sameRecord } from './reuse';

type Row = { id: string; seen: boolean; n?: number };
const key = (r: Row) => r.id;
const rows = (...ids: string[]): Row[] => ids.map((id) => ({ id, seen: true }));

describe('sameRecord', () => {
  it.each([
    [{ id: 'a', seen: true }, { id: 'a', seen: true }, true],
    [{ id: 'a', seen: true }, { id: 'a', seen: false }, false],
    [{ id: 'a', seen: true }, { id: 'a', seen: true, n: 1 }, false],
    [{ id: 'a', seen: true, n: undefined }, { id: 'a', seen: true, m: undefined }, false],
    [{ id: 'a', n: NaN }, { id: 'a', n: NaN }, true],
  ])('%j and %j: %s', (a, b, same) => {
    expect(sameRecord(a, b)).toBe(same);
  });
});

describe('reuseItems', () => {
  it('an answer equal to what is shown is the shown array itself', () => {
    const shown = rows('c', 'b', 'a');
    expect(reuseItems(shown, rows('c', 'b', 'a'), key)).toBe(shown);
  });

  it('a changed row is the fresh object, every other row stays the shown one', () => {
    const shown = rows('c', 'b', 'a');
    const fresh = rows('c', 'b', 'a');
    fresh[1].seen = false;
    const next = reuseItems(shown, fresh, key);
    expect(next).not.toBe(shown);
    expect(next[0]).toBe(shown[0]);
    expect(next[1]).toBe(fresh[1]);
    expect(next[1].seen).toBe(false);
    expect(next[2]).toBe(shown[2]);
  });

  it('new rows on top and rows gone keep the fresh order with the shown objects', () => {
    const shown = rows('c', 'b', 'a');
    const next = reuseItems(shown, rows('e', 'd', 'c', 'a'), key);
    expect(next.map(key)).toEqual(['e', 'd', 'c', 'a']);
    expect(next[2]).toBe(shown[0]);
    expect(next[3]).toBe(shown[2]);
  });

  it('rows added at the end (older mail arriving) are a new array with the shown rows first', () => {
    const shown = rows('c', 'b');
    const next = reuseItems(shown, rows('c', 'b', 'a'), key);
    expect(next).not.toBe(shown);
    expect(next.slice(0, 2)).toEqual(shown);
    expect(next[0]).toBe(shown[0]);
  });

  it('fewer rows answered, the same as the start of what is shown: a new, shorter array', () => {
    const shown = rows('c', 'b', 'a');
    const next = reuseItems(shown, rows('c', 'b'), key);
    expect(next).toHaveLength(2);
    expect(next).not.toBe(shown);
  });

  it('nothing shown: the fresh array', () => {
    const fresh = rows('a');
    expect(reuseItems([], fresh, key)).toBe(fresh);
  });
});

describe('samePrefix', () => {
  const [a, b, c] = rows('a', 'b', 'c');
  it.each([
    [[a, b, c], [a, b], 2, true],
    [[a, b, c], [a, b], 3, false],
    [[a, b], [a, b], 5, true],
    [[a, c], [a, b], 2, false],
    [[], [], 2, true],
    [[a], [{ ...a }], 1, false],
  ])('%#', (x, y, n, same) => {
    expect(samePrefix(x, y, n)).toBe(same);
  });
});
