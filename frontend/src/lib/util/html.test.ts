import { describe, expect, it } from 'vitest';
import { domainOf } from './avatar';
import { attachmentIcon, escapeAttr, escapeHTML, nonce, replyAllCc, splitRecipients, subjectWithPrefix } from './html';

describe('escaping', () => {
  it.each([
    ['<b>Tom & "Jerry"</b>', '&lt;b&gt;Tom &amp; "Jerry"&lt;/b&gt;', '&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;'],
    ['&lt;', '&amp;lt;', '&amp;lt;'], // already escaped text is escaped again, not kept
    ["it's", "it's", 'it&#39;s'],
    ['', '', ''],
  ])('%j', (raw, html, attr) => {
    expect(escapeHTML(raw)).toBe(html);
    expect(escapeAttr(raw)).toBe(attr);
  });
});

describe('subjectWithPrefix', () => {
  it.each([
    ['Offer', 'Re:', 'Re: Offer'],
    ['re: Offer', 'Re:', 're: Offer'],
    ['RE:Offer', 'Re:', 'RE:Offer'],
    ['Re: Offer', 'Fwd:', 'Fwd: Re: Offer'],
    ['FWD: x', 'Fwd:', 'FWD: x'],
    ['Fw: x', 'Fwd:', 'Fwd: Fw: x'], // only the exact prefix counts
    ['Report', 'Re:', 'Re: Report'],
    ['', 'Re:', 'Re: '],
  ])('%j with %j → %j', (subject, prefix, result) => {
    expect(subjectWithPrefix(subject, prefix)).toBe(result);
  });
});

describe('splitRecipients', () => {
  it.each([
    ['ana@x.ro', [{ name: '', email: 'ana@x.ro' }]],
    ['Ana Pop <ana@x.ro>', [{ name: 'Ana Pop', email: 'ana@x.ro' }]],
    ['"Pop, Ana" <ana@x.ro>', [{ name: '', email: '"Pop' }, { name: 'Ana"', email: 'ana@x.ro' }]], // commas always split, even inside quotes
    ['"Ana Pop" <ana@x.ro>, bob@y.com ,, ', [{ name: 'Ana Pop', email: 'ana@x.ro' }, { name: '', email: 'bob@y.com' }]],
    ['<ana@x.ro>', [{ name: '', email: 'ana@x.ro' }]],
    ['Ana<ana@x.ro>', [{ name: 'Ana', email: 'ana@x.ro' }]],
    ['"" <ana@x.ro>', [{ name: '', email: 'ana@x.ro' }]],
    ['', []],
  ])('%j', (line, recipients) => {
    expect(splitRecipients(line)).toEqual(recipients);
  });
});

describe('replyAllCc', () => {
  it.each([
    ['Me <ME@x.ro>, Bob <bob@y.com>', 'carol@z.com', 'me@x.ro', 'Bob <bob@y.com>, carol@z.com'],
    ['bob@y.com', '', 'me@x.ro', 'bob@y.com'],
    ['', 'bob@y.com, , me@x.ro', ' Me@X.ro ', 'bob@y.com'],
    ['me@x.ro', '', 'me@x.ro', ''],
    ['ame@x.ro', '', 'me@x.ro', ''], // "contains", as the rule says
    ['a@x.ro, b@y.com', 'c@z.com', '', 'a@x.ro, b@y.com, c@z.com'], // no own address: nobody is left out
  ])('%j + %j without %j → %j', (to, cc, own, result) => {
    expect(replyAllCc(to, cc, own)).toBe(result);
  });
});

describe('sender domain (remote-content permissions)', () => {
  it.each([
    [' Ana@Firma.RO ', 'firma.ro'],
    ['no-address', ''],
    ['a@b@c', ''],
  ])('%j → %j', (email, domain) => {
    expect(domainOf(email)).toBe(domain);
  });
});

describe('attachmentIcon', () => {
  it.each([
    ['image/png', 'x.bin', '🖼️'],
    ['IMAGE/JPEG', 'photo.JPG', '🖼️'],
    ['application/octet-stream', 'photo.jpg', '📎'], // images go by type only
    ['application/pdf', 'a', '📕'],
    ['application/octet-stream', 'Invoice.PDF', '📕'],
    ['application/msword', 'a', '📘'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'a', '📘'],
    ['application/octet-stream', 'letter.DOCX', '📘'],
    ['application/vnd.ms-excel', 'a', '📗'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'a', '📗'],
    ['application/vnd.oasis.opendocument.spreadsheet', 'a', '📗'],
    ['', 'data.xls', '📗'],
    ['application/zip', 'a', '🗜️'],
    ['application/x-zip-compressed', 'a', '🗜️'],
    ['application/octet-stream', 'backup.7z', '🗜️'],
    ['application/x-rar', 'old.RAR', '🗜️'],
    ['text/plain', 'notes.txt', '📎'],
    ['', '', '📎'],
  ])('%j %j → %s', (type, name, icon) => {
    expect(attachmentIcon(type, name)).toBe(icon);
  });
});

describe('nonce', () => {
  it('is a base-36 text, different on every call', () => {
    const seen = new Set(Array.from({ length: 50 }, () => nonce()));
    expect(seen.size).toBe(50);
    for (const n of seen) expect(n).toMatch(/^[0-9a-z]{2,}$/);
  });
});
