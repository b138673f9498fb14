import { describe, expect, it } from 'vitest';
import type { MessageBody } from '../core/types';
import { lookup } from '../i18n/i18n.svelte';
import { formatDateLong } from '../util/format';
import frameScript from './frame-script.js?raw';
import { forwardHTML, frameDocument, printDocument, quoteHTML, replyPreset } from './frame';

function message(over: Partial<MessageBody> = {}, meta: Partial<MessageBody['meta']> = {}): MessageBody {
  return {
    meta: {
      accountId: 'acc1',
      folder: 'INBOX',
      uid: 7,
      from: 'ana@example.com',
      fromName: 'Ana Pop',
      to: 'me@work.ro, Bob <bob@x.org>',
      subject: 'Offer',
      date: '2024-05-15T09:05:00Z',
      seen: true,
      flagged: false,
      hasAttach: false,
      snippet: '',
      size: 100,
      path: '',
      ...meta,
    },
    html: '<p>Hello</p>',
    text: 'Hello',
    attachments: null,
    hasRemoteContent: false,
    cc: '',
    ...over,
  };
}

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');
const policyOf = (doc: Document) =>
  doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content');

describe('frameDocument', () => {
  it.each([
    [
      false,
      "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; script-src 'nonce-n0nce';",
    ],
    [
      true,
      "default-src 'none'; img-src data: cid: http: https:; style-src 'unsafe-inline'; font-src data: http: https:; script-src 'nonce-n0nce';",
    ],
  ])('remote allowed %s → policy %j', (allow, policy) => {
    expect(policyOf(parse(frameDocument('<p>x</p>', allow, 'n0nce', frameScript)))).toBe(policy);
  });

  it('lays out charset, policy, base, style, the message and one nonce script in that order', () => {
    const text = frameDocument('<p id="m">Hi</p>', false, 'abc123', frameScript);
    const at = (s: string) => text.indexOf(s);
    const order = ['<meta charset="utf-8">', 'Content-Security-Policy', '<base target="_blank">', '<style>', '<p id="m">', '<script nonce="abc123">'];
    order.forEach((s) => expect(at(s)).toBeGreaterThanOrEqual(0));
    expect(order.map(at)).toEqual([...order.map(at)].sort((a, b) => a - b));

    const doc = parse(text);
    const scripts = doc.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    expect(scripts[0].getAttribute('nonce')).toBe('abc123');
    expect(doc.querySelector('base')?.getAttribute('target')).toBe('_blank');
    expect(doc.body.querySelector('#m')?.textContent).toBe('Hi');
  });

  it('carries the frame script byte for byte (the page allows it by its hash)', () => {
    const text = frameDocument('', false, 'n', frameScript);
    expect(text).toContain(`<script nonce="n">${frameScript}</script>`);
  });

  it('lets no script of the message run: the policy names only the nonce', () => {
    const doc = parse(frameDocument('<script>alert(1)</script><img src=x onerror="alert(2)">', true, 'good', frameScript));
    const scriptSrc = policyOf(doc)!.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src'));
    expect(scriptSrc).toBe("script-src 'nonce-good'");
  });
});

describe('printDocument', () => {
  it('escapes every header value', () => {
    const body = message(
      {
        cc: 'Eve <eve@x.org>',
        attachments: [
          { filename: 'a<b>.pdf', contentType: 'application/pdf', size: 1 },
          { filename: 'c&d.txt', contentType: 'text/plain', size: 1 },
        ],
      },
      { subject: '<i>Deal</i> & more', fromName: '<b>Ana</b>', from: 'ana@x.org', to: 'Bob <bob@x.org>' },
    );
    const text = printDocument(body, 'en');
    expect(text).toContain('<title>&lt;i&gt;Deal&lt;/i&gt; &amp; more</title>');
    expect(text).toContain('<h1>&lt;i&gt;Deal&lt;/i&gt; &amp; more</h1>');
    expect(text).toContain('<b>&lt;b&gt;Ana&lt;/b&gt;</b> &lt;ana@x.org&gt;');
    expect(text).toContain(`${lookup('en', 'reader.to')}: Bob &lt;bob@x.org&gt; · ${lookup('en', 'reader.cc')}: Eve &lt;eve@x.org&gt;`);
    expect(text).toContain('📎 a&lt;b&gt;.pdf, c&amp;d.txt');
    const doc = parse(text);
    expect(doc.querySelector('header b')?.textContent).toBe('<b>Ana</b>');
  });

  it('prints plain text in a preformatted block, escaped, when there is no HTML', () => {
    const doc = parse(printDocument(message({ html: '', text: 'a < b && c > d\n<script>x</script>' }), 'en'));
    const pre = doc.querySelector('body > pre');
    expect(pre?.textContent).toBe('a < b && c > d\n<script>x</script>');
    expect(doc.querySelectorAll('script')).toHaveLength(0);
  });

  it('puts the HTML after the rule, no Cc or attachment line without them, the long date', () => {
    const body = message();
    const text = printDocument(body, 'en');
    expect(text).toContain('<hr><p>Hello</p>');
    expect(text).not.toContain(lookup('en', 'reader.cc') + ':');
    expect(text).not.toContain('📎');
    expect(text).toContain(`<div>${formatDateLong(body.meta.date, 'en')}</div>`);
  });

  it('titles an untitled message "Kestro" and heads it with the no-subject text', () => {
    const doc = parse(printDocument(message({}, { subject: '' }), 'en'));
    expect(doc.title).toBe('Kestro');
    expect(doc.querySelector('h1')?.textContent).toBe(lookup('en', 'reader.noSubject'));
  });

  it('allows remote content and no script at all', () => {
    const doc = parse(printDocument(message(), 'en'));
    expect(policyOf(doc)).toBe(
      "default-src 'none'; img-src data: cid: http: https:; style-src 'unsafe-inline'; font-src data: http: https:; script-src 'none'",
    );
    expect(doc.querySelector('script')).toBeNull();
    expect(doc.querySelector('base')?.getAttribute('target')).toBe('_blank');
  });
});

describe('quoteHTML', () => {
  it('quotes with the date, escaped name and address, then the message HTML', () => {
    const body = message({ html: '<p>Original</p>' }, { fromName: 'Tom <script>', from: 'tom&co@x.org' });
    const q = quoteHTML(body, 'ro');
    expect(q.startsWith('<br><br><blockquote style="border-left:2px solid #c8c6c4;margin:0 0 0 8px;padding-left:12px;color:#605e5c">')).toBe(true);
    expect(q).toContain(`Pe ${formatDateLong(body.meta.date, 'ro')}, Tom &lt;script&gt; &lt;tom&amp;co@x.org&gt; a scris:<br><p>Original</p></blockquote>`);
    // The display name stays text once the quote is parsed.
    expect(parse(q).body.querySelector('script')).toBeNull();
  });

  it.each([
    ['en', 'On {date}, Tom &lt;tom@x.org&gt; wrote:'],
    ['ja', '{date}、Tom &lt;tom@x.org&gt; さんは書きました:'],
    ['de', 'Am {date} schrieb Tom &lt;tom@x.org&gt;:'],
  ])('writes the quote line in the interface language (%s)', (lang, line) => {
    const body = message({ html: '<p>x</p>' }, { fromName: 'Tom', from: 'tom@x.org' });
    const date = formatDateLong(body.meta.date, lang);
    expect(date).not.toBe('');
    expect(quoteHTML(body, lang)).toContain(line.replace('{date}', date) + '<br><p>x</p>');
    expect(quoteHTML(body, lang)).not.toContain('a scris');
  });
});

describe('forwardHTML', () => {
  it.each([
    ['en', '---------- Forwarded message ---------', 'From', 'Date', 'Subject', 'To', 'Cc'],
    ['ro', '---------- Mesaj redirecționat ---------', 'De la', 'Data', 'Subiect', 'Către', 'Cc'],
    ['ja', '---------- 転送されたメッセージ ---------', '差出人', '日付', '件名', '宛先', 'Cc'],
  ])('starts with the forwarded-message block in %s, then the original', (lang, head, from, date, subject, to, cc) => {
    const body = message(
      { html: '<p>Invoice attached.</p>', cc: 'Carol <carol@x.org>' },
      { fromName: 'Ana & Co', from: 'ana@x.org', subject: 'Invoice <42>', to: 'Bob <bob@x.org>' },
    );
    const lines = parse(forwardHTML(body, lang)).body.querySelector('div')!.innerHTML.split('<br>');
    expect(lines.slice(0, 6)).toEqual([
      head,
      `${from}: Ana &amp; Co &lt;ana@x.org&gt;`,
      `${date}: ${formatDateLong(body.meta.date, lang)}`,
      `${subject}: Invoice &lt;42&gt;`,
      `${to}: Bob &lt;bob@x.org&gt;`,
      `${cc}: Carol &lt;carol@x.org&gt;`,
    ]);
    expect(forwardHTML(body, lang).endsWith('<p>Invoice attached.</p>')).toBe(true);
    expect(forwardHTML(message({}, {}), lang)).not.toContain(`${cc}:`);
  });
});

describe('replyPreset', () => {
  const body = message(
    { cc: 'Carol <carol@x.org>, ME@Work.ro' },
    { subject: 're: Offer', to: 'Me <Me@WORK.ro>, Bob <bob@x.org>', from: 'ana@example.com' },
  );

  it.each([
    ['reply', 'ana@example.com', '', 're: Offer'],
    ['replyAll', 'ana@example.com', 'Bob <bob@x.org>, Carol <carol@x.org>', 're: Offer'],
    ['forward', '', '', 'Fwd: re: Offer'],
  ] as const)('%s → to %j, cc %j, subject %j', (kind, to, cc, subject) => {
    const p = replyPreset(kind, body, 'me@work.ro', 'en');
    expect(p).toEqual({ to, cc, subject, html: kind === 'forward' ? forwardHTML(body, 'en') : quoteHTML(body, 'en') });
  });

  it('prefixes a subject that does not start with the prefix', () => {
    const plain = message({}, { subject: 'Offer' });
    expect(replyPreset('reply', plain, 'me@work.ro', 'en').subject).toBe('Re: Offer');
    expect(replyPreset('forward', message({}, { subject: 'FWD: x' }), '', 'en').subject).toBe('FWD: x');
  });
});
