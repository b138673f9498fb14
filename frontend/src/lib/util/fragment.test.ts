import { describe, expect, it } from 'vitest';
import { leadIn, safeFragment } from './fragment';

describe('safeFragment', () => {
  it.each([
    ['plain &amp; <mark>word</mark> here', 'plain &amp; <mark>word</mark> here'],
    ['a &lt;b&gt; <mark>x</mark>', 'a &lt;b&gt; <mark>x</mark>'],
    ['<img src=x onerror=alert(1)>hi', 'hi'],
    ['<mark onclick="x()">w</mark>', '<mark>w</mark>'],
    ['<mark><b>bold</b></mark>', '<mark>bold</mark>'],
    ['<script>alert(1)</script>t', 'alert(1)t'],
  ])('%s', (input, want) => {
    expect(safeFragment(input)).toBe(want);
  });
});

describe('leadIn', () => {
  it.each([
    ['<mark>first</mark> word', '<mark>first</mark> word'],
    ['one two <mark>x</mark>', 'one two <mark>x</mark>'],
    ['a b c <mark>x</mark> d', 'a b c <mark>x</mark> d'],
    ['we met for the long <mark>ședința</mark> today', '… for the long <mark>ședința</mark> today'],
    ['x &amp; y z w <mark>k</mark>', '… y z w <mark>k</mark>'],
    ['no mark at all', 'no mark at all'],
  ])('%s', (input, want) => {
    expect(leadIn(input)).toBe(want);
  });
});

