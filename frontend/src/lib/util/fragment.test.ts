import { describe, expect, it } from 'vitest';
import { safeFragment } from './fragment';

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
