import { describe, expect, it } from 'vitest';
import { filterContacts } from './contacts';
import { dataPathError } from './datadir';
import { signatureForm } from './signature';

describe('contact filter', () => {
  const list = [
    { name: 'Ana Popescu', email: 'ana@firma.ro' },
    { name: 'Ștefan Ionescu', email: 'STEFAN@Example.org' },
    { name: '', email: 'noreply@shop.example' },
  ];
  it.each([
    ['', [0, 1, 2]],
    ['   ', [0, 1, 2]],
    [' ANA ', [0]],
    ['example', [1, 2]],
    ['ștefan', [1]],
    ['firma ana', []],
    ['ana@firma', [0]],
    ['escu ana@', [0]], // name, a blank and address read as one text
  ])('%j keeps %j', (text, want) => {
    expect(filterContacts(list, text)).toEqual(want.map((i) => list[i]));
  });
});

describe('typed data folder', () => {
  it.each([
    ['', 'datadir.errPathEmpty'],
    ['  ', 'datadir.errPathEmpty'],
    ['Mail', 'datadir.errPathRelative'],
    ['./Mail', 'datadir.errPathRelative'],
    ['~/Mail', 'datadir.errPathRelative'],
    ['/media/usb', ''],
    ['  /home/ana/Mail ', ''],
    ['D:\\Kestro', ''],
    ['\\\\nas\\mail', ''],
  ])('%j → %j', (text, want) => {
    expect(dataPathError(text)).toBe(want);
  });
});

describe('signature form as it opens', () => {
  it.each([
    ['never saved', { html: '', enabled: false }, { html: '', enabled: true }],
    ['unreadable', null, { html: '', enabled: true }],
    ['saved and off', { html: '<b>Ana</b>', enabled: false }, { html: '<b>Ana</b>', enabled: false }],
    ['saved and on', { html: '<b>Ana</b>', enabled: true }, { html: '<b>Ana</b>', enabled: true }],
    ['empty but on', { html: '', enabled: true }, { html: '', enabled: true }],
  ])('%s', (_, stored, want) => {
    expect(signatureForm(stored)).toEqual(want);
  });
});
