import { describe, expect, it } from 'vitest';
import {
  avatarColor,
  avatarHue,
  avatarPicture,
  badgeSize,
  domainOf,
  initials,
  initialsFontSize,
  WEBMAIL_DOMAINS,
  whiteContrast,
} from './avatar';

describe('initials', () => {
  it.each([
    ['Ana Popescu', 'ana@x.ro', 'AP'],
    ['ana maria popescu', '', 'AM'], // only the first two parts count
    ['Madonna', 'm@x.com', 'MA'],
    ['  Ana   Pop  ', '', 'AP'], // runs of blanks make no empty parts
    ['', 'john.doe@example.com', 'JD'],
    ['', 'x@example.com', 'XE'],
    ['', 'support', 'SU'],
    ['   ', 'ionel@x.ro', 'IX'], // a blank name counts as empty
    ['', '', '?'],
    ['...', '', '?'], // only separators: no part
    ['A', '', 'A'],
    ['ștefan ăsta', '', 'ȘĂ'],
    ['𝒜lice 𝒷ob', '', '𝒜𝒷'], // letters outside the BMP stay whole
    ['😀😁😂', '', '😀😁'],
  ])('%j / %j → %j', (name, email, text) => {
    expect(initials(name, email)).toBe(text);
  });
});

describe('avatarHue', () => {
  // Published 32-bit FNV-1a vectors, read as signed values.
  const hueOf = (hash: number) => Math.abs(hash | 0) % 360;

  it.each([
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('hashes %j with 32-bit FNV-1a', (text, hash) => {
    expect(avatarHue(text, '')).toBe(hueOf(hash));
  });

  it('lower-cases and trims the address', () => {
    expect(avatarHue('  FooBar ', 'Someone')).toBe(avatarHue('foobar', 'Other'));
  });

  it('uses the name when there is no address, and "?" when neither', () => {
    expect(avatarHue('', 'foobar')).toBe(hueOf(0xbf9cf968));
    expect(avatarHue('', '')).toBe(avatarHue('?', ''));
  });

  // Independent reference in exact integer arithmetic, to check the 32-bit multiplication.
  const reference = (text: string) => {
    let h = 2166136261n;
    for (let i = 0; i < text.length; i++) h = ((h ^ BigInt(text.charCodeAt(i))) * 16777619n) % 2n ** 32n;
    return Number(BigInt.asIntN(32, h));
  };

  it.each(['ștefan@exemplu.ro', '日本語', '😀', 'a-very-long-address.with.many.labels@example.com'])(
    'hashes the UTF-16 code units of %j',
    (text) => {
      expect(avatarHue(text, '')).toBe(hueOf(reference(text)));
    },
  );

  it('gives an HSL colour with fixed saturation, at 42 % lightness where white letters read well', () => {
    expect(avatarColor('a', '')).toBe(`hsl(${hueOf(0xe40c292c)}, 55%, 42%)`);
  });

  it('darkens the hues where white letters would fall below 4.5:1', () => {
    expect(whiteContrast(0, 0, 100)).toBeCloseTo(1, 5);
    expect(whiteContrast(0, 0, 0)).toBeCloseTo(21, 5);
    for (let i = 0; i < 400; i++) {
      const m = /^hsl\((\d+), 55%, (\d+)%\)$/.exec(avatarColor(`p${i}@x.org`, ''))!;
      expect(whiteContrast(Number(m[1]), 55, Number(m[2]))).toBeGreaterThanOrEqual(4.5);
      expect(Number(m[2])).toBeLessThanOrEqual(42);
    }
  });
});

describe('WEBMAIL_DOMAINS', () => {
  it('holds 34 lower-case domains', () => {
    expect(WEBMAIL_DOMAINS.size).toBe(34);
    for (const d of WEBMAIL_DOMAINS) expect(d).toMatch(/^[a-z0-9-]+(\.[a-z0-9-]+)+$/);
  });
});

describe('domainOf', () => {
  it.each([
    ['ana@Example.RO', 'example.ro'],
    ['  Ana@x.com  ', 'x.com'],
    ['no-at-sign', ''],
    ['a@b@c.com', ''],
    ['', ''],
    ['user@', ''],
  ])('%j → %j', (email, domain) => {
    expect(domainOf(email)).toBe(domain);
  });
});

describe('avatarPicture', () => {
  it.each([
    ['ana@gmail.com', 'webmail', 'gmail.com'],
    ['ana@GMAIL.com', 'webmail', 'gmail.com'],
    ['ana@yahoo.co.uk', 'webmail', 'yahoo.co.uk'],
    ['ana@mail.yahoo.co.uk', 'webmail', 'yahoo.co.uk'], // last three labels
    ['ana@eu.gmail.com', 'webmail', 'gmail.com'], // then last two
    ['ana@firma.ro', 'company', 'firma.ro'],
    ['ana@mail.firma.ro', 'company', 'mail.firma.ro'],
    ['ana@co.uk', 'company', 'co.uk'],
    ['ana@localhost', 'company', 'localhost'],
    ['ana', 'none', ''],
    ['', 'none', ''],
  ])('%j → %s %j', (email, kind, domain) => {
    expect(avatarPicture(email)).toEqual({ kind, domain });
  });
});

describe('sizes', () => {
  it.each([
    [36, 16, 13],
    [40, 18, 14],
    [22, 12, 8],
    [10, 12, 4],
  ])('avatar %d → badge %d, font %d', (size, badge, font) => {
    expect(badgeSize(size)).toBe(badge);
    expect(initialsFontSize(size)).toBe(font);
  });
});
