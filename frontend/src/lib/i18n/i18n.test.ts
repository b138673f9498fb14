import { describe, expect, it } from 'vitest';
import { CATALOG } from './catalog';
import { lookup, lookupCount, PLURAL_FORMS } from './i18n.svelte';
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
    expect(lookup('en', 'count.storage.other', { n: '1,234,567', size: '1.5 KB' })).toBe('1,234,567 messages · 1.5 KB');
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

describe('counted texts', () => {
  const families = [...new Set(Object.keys(CATALOG.ro)
    .filter((k) => PLURAL_FORMS.some((f) => k.endsWith('.' + f)))
    .map((k) => k.slice(0, k.lastIndexOf('.'))))];

  it('exist and have every plural form', () => {
    expect(families).toContain('delFolder.body');
    for (const k of families) for (const f of PLURAL_FORMS) expect(CATALOG.ro[`${k}.${f}`], `${k}.${f}`).toBeTruthy();
  });

  it.each([
    ['en', 1, 'Delete the folder “P” and its 1 message?'],
    ['en', 0, 'Delete the folder “P” and its 0 messages?'],
    ['en', 1234, 'Delete the folder “P” and its 1,234 messages?'],
    ['ro', 1, 'Ștergi folderul „P” și 1 mesaj din el?'],
    ['ro', 19, 'Ștergi folderul „P” și cele 19 mesaje din el?'],
    ['ro', 300, 'Ștergi folderul „P” și cele 300 de mesaje din el?'],
    ['ro', 101, 'Ștergi folderul „P” și cele 101 mesaje din el?'],
    ['fr', 0, 'Supprimer le dossier « P » avec 0 message ?'],
    ['fr', 2, 'Supprimer le dossier « P » et ses 2 messages ?'],
    ['uk', 21, 'Видалити папку «P» і 21 повідомлення в ній?'],
    ['uk', 11, 'Видалити папку «P» і 11 повідомлень у ній?'],
    ['ja', 1, 'フォルダー「P」とその中の 1 件のメッセージを削除しますか？'],
  ])('%s with %d', (lang, n, text) => {
    expect(lookupCount(lang, 'delFolder.body', n, { folder: 'P' })).toBe(text);
  });

  it('every language chooses only forms it has, for any count', () => {
    for (const code of Object.keys(CATALOG) as (keyof typeof CATALOG)[]) {
      for (const n of [0, 1, 2, 3, 5, 11, 21, 22, 25, 101, 1000000]) {
        const form = new Intl.PluralRules(code).select(n);
        expect(PLURAL_FORMS, `${code} ${n}`).toContain(form);
        expect(CATALOG[code][`delFolder.body.${form}`], `${code} ${n}`).toContain('{n}');
      }
    }
  });
});

describe('counted texts of triage, in ten languages', () => {
  it.each([
    ['ro', 1, '1 rezultat'], ['ro', 2, '2 rezultate'], ['ro', 20, '20 de rezultate'], ['ro', 102, '102 rezultate'],
    ['en', 1, '1 result'], ['en', 0, '0 results'], ['en', 2, '2 results'],
    ['fr', 0, '0 résultat'], ['fr', 1, '1 résultat'], ['fr', 2, '2 résultats'], ['fr', 1000000, '1 000 000 de résultats'],
    ['de', 1, '1 Ergebnis'], ['de', 3, '3 Ergebnisse'],
    ['es', 1, '1 resultado'], ['es', 5, '5 resultados'],
    ['it', 1, '1 risultato'], ['it', 7, '7 risultati'],
    ['uk', 1, '1 результат'], ['uk', 3, '3 результати'], ['uk', 5, '5 результатів'], ['uk', 21, '21 результат'],
    ['ja', 1, '1 件の結果'], ['zh', 2, '2 个结果'], ['ko', 3, '결과 3개'],
  ])('%s %d → %s', (lang, n, text) => {
    expect(lookupCount(lang, 'count.results', n).replace(/\s/g, ' ')).toBe(text);
  });

  it.each([
    ['en', 1, 'Moved 1 message to Archive'], ['en', 3, 'Moved 3 messages to Archive'],
    ['ro', 3, 'Am mutat 3 mesaje în Archive'], ['uk', 5, 'Переміщено 5 повідомлень до Archive'],
  ])('the undo notice: %s %d', (lang, n, text) => {
    expect(lookupCount(lang, 'undo.moved', n, { folder: 'Archive' })).toBe(text);
  });

  it('1 attachment, never "1 attachments"', () => {
    expect(lookupCount('en', 'count.attachments', 1)).toBe('1 attachment');
    expect(lookupCount('de', 'count.attachments', 1)).toBe('1 Anhang');
  });
});

