import { describe, expect, it } from 'vitest';
import { CATALOG } from './catalog';
import { lookup } from './i18n.svelte';
import { initialLang, LANGS } from './languages';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('catalogue', () => {
  const keys = Object.keys(CATALOG.ro).sort();

  it.each(LANGS.map((l) => l.code))('%s has every key, no other, none empty, with the placeholders of Romanian', (code) => {
    const dict = CATALOG[code];
    expect(Object.keys(dict).sort()).toEqual(keys);
    for (const k of keys) {
      expect(dict[k], k).not.toBe('');
      expect(placeholders(dict[k]), `${code} ${k}`).toEqual(placeholders(CATALOG.ro[k]));
    }
  });

  it.each([
    ['en', 'tb.compose', '✏️ Compose'],
    ['ro', 'tb.compose', '✏️ Scrie'],
    ['en', 'footer.syncingAcct', 'Syncing {folder} · {email}'],
    ['ro', 'footer.offline', 'Mod offline — vizualizare locală'],
    ['ro', 'addacc.errConnect', 'Conectare eșuată: '],
    ['en', 'boot.slow', 'Taking longer than usual…'],
  ])('%s %s is the given text', (lang, key, text) => {
    expect(CATALOG[lang as 'en'][key]).toBe(text);
  });
});

describe('lookup', () => {
  it('fills every occurrence of each placeholder', () => {
    expect(lookup('en', 'footer.storage', { count: '1,234,567', size: '1.5 KB' })).toBe('1,234,567 messages · 1.5 KB');
  });

  it('falls back to Romanian, then to the key', () => {
    const en = CATALOG.en as Record<string, string>;
    const saved = en['footer.ready'];
    delete en['footer.ready'];
    try {
      expect(lookup('en', 'footer.ready')).toBe('Gata');
    } finally {
      en['footer.ready'] = saved;
    }
    expect(lookup('en', 'no.such.key')).toBe('no.such.key');
    expect(lookup('xx', 'footer.ready')).toBe('Gata');
  });
});

describe('language at start', () => {
  it.each([
    [null, 'de-AT', 'de'],
    [null, 'pt-BR', 'ro'],
    [null, 'EN-us', 'en'],
    ['fr', 'de-AT', 'fr'],
    ['pt', 'ja-JP', 'ja'],
    [null, undefined, 'ro'],
  ])('stored %s, web view %s → %s', (stored, reported, want) => {
    expect(initialLang(stored, reported)).toBe(want);
  });
});
