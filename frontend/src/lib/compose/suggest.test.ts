import { describe, expect, it } from 'vitest';
import { contactName, moveHighlight, pickInto, suggestions, typedTerm } from './suggest';

const contacts = [
  { name: 'Ana Pop', email: 'ana@x.ro' },
  { name: '', email: 'joanna@y.org' },
  { name: 'Bob', email: 'bob@annex.example' },
  { name: 'Dan', email: 'dan@z.org' },
  // Added without a name: the address stands in as the name.
  { name: 'Eve@W.org', email: 'eve@w.org' },
];

describe('suggestions', () => {
  it.each([
    ['', []],
    ['bob@y.org, ', []],
    ['ANN', ['joanna@y.org', 'bob@annex.example']],
    ['bob@y.org, ann', ['joanna@y.org', 'bob@annex.example']],
    ['a, b, pop', ['ana@x.ro']],
    ['zzz', []],
  ])('for %j', (field, want) => {
    expect(suggestions(contacts, field).map((c) => c.email)).toEqual(want);
  });

  it('offers at most eight, in the contacts order', () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ name: `N${i}`, email: `n${i}@x.org` }));
    expect(suggestions(many, 'n').map((c) => c.name)).toEqual(['N0', 'N1', 'N2', 'N3', 'N4', 'N5', 'N6', 'N7']);
  });

  it('reads the entry after the last comma', () => {
    expect(typedTerm('a@b.c,  Ann ')).toBe('ann');
  });
});

describe('picking', () => {
  it.each([
    ['ann', contacts[0], 'Ana Pop <ana@x.ro>, '],
    ['bob@y.org, ann', contacts[1], 'bob@y.org, joanna@y.org, '],
    ['a@b.c,d@e.f,an', contacts[0], 'a@b.c,d@e.f, Ana Pop <ana@x.ro>, '],
    ['x@y.z, ev', contacts[4], 'x@y.z, eve@w.org, '],
  ])('%j and %j', (field, c, want) => {
    expect(pickInto(field, c)).toBe(want);
  });

  it.each([
    [contacts[0], 'Ana Pop'],
    [contacts[1], ''],
    [contacts[4], ''],
    [{ name: '  Dan ', email: 'dan@z.org' }, 'Dan'],
  ])('the name of %j is %j', (c, want) => {
    expect(contactName(c)).toBe(want);
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 0, 0],
  ] as const)('highlight %i moved by %i among %i is %i', (from, delta, count, want) => {
    expect(moveHighlight(from, delta, count)).toBe(want);
  });
});
