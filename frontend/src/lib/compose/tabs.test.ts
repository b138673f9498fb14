import { describe, expect, it } from 'vitest';
import { hasContent, mailtoPreset, makeTab, makeTid, parseTabs, serialiseTabs, signatureHTML, tabTitle, toMessage, withSignature, type ComposeTab } from './tabs';

const tab = (over: Partial<ComposeTab> = {}): ComposeTab => ({ ...makeTab('t1-1', { accountId: 'a' }), ...over });

describe('saved form', () => {
  it('writes the keys in their order, sigBase once the signature was handled', () => {
    const fresh = makeTab(makeTid(1700000000000, 3), { accountId: 'a', to: 'x@y.z' });
    expect(fresh.tid).toBe('t1700000000000-3');
    expect(Object.keys(JSON.parse(serialiseTabs([fresh]))[0])).toEqual(
      ['tid', 'accountId', 'to', 'cc', 'bcc', 'subject', 'html', 'attachments', 'draftUid', 'sigApplied', 'touched']);
    const signed = { ...fresh, sigApplied: true, sigBase: '<p>q</p>', attachments: [{ filename: 'f.txt', contentType: 'text/plain', content: 'QQ==', size: 1 }] };
    const [saved] = JSON.parse(serialiseTabs([signed]));
    expect(Object.keys(saved).at(-1)).toBe('sigBase');
    expect(Object.keys(saved.attachments[0])).toEqual(['filename', 'contentType', 'content', 'size']);
    expect(parseTabs(serialiseTabs([signed]))).toEqual([signed]);
  });

  it.each([
    ['not JSON', '[{'],
    ['empty text', ''],
    ['an object', '{"tid":"t1"}'],
    ['a list of junk', '[1, "x", null, {"accountId":"a"}, {"tid":5,"accountId":"a"}]'],
  ])('gives no tabs for %s', (_, text) => {
    expect(parseTabs(text)).toEqual([]);
  });

  it('keeps the good tabs of a damaged list, with safe defaults and no duplicates', () => {
    const text = JSON.stringify([
      { tid: 't1', accountId: 'a', to: 7, html: '<b>x</b>', draftUid: -3, attachments: [{ filename: 'x' }, { content: 'QQ==' }], touched: 'yes' },
      { tid: 't1', accountId: 'b' },
      'junk',
    ]);
    expect(parseTabs(text)).toEqual([{
      tid: 't1', accountId: 'a', to: '', cc: '', bcc: '', subject: '', html: '<b>x</b>',
      attachments: [{ filename: '', contentType: 'application/octet-stream', content: 'QQ==', size: 0 }],
      draftUid: 0, sigApplied: false, touched: false,
    }]);
  });
});

describe('has content', () => {
  const quote = '<br><br><blockquote>Pe ... a scris:<br><p>old</p></blockquote>';
  it.each([
    ['nothing', {}, false],
    ['blank To and subject', { to: '  ', subject: ' ' }, false],
    ['a recipient', { to: 'a@b.c' }, true],
    ['a subject', { subject: 'Hi' }, true],
    ['an attachment', { attachments: [{ filename: 'f', contentType: '', content: '', size: 0 }] }, true],
    ['only blanks and tags', { html: '<p>&nbsp;</p><br>' }, false],
    ['typed text', { html: '<p>hello</p>' }, true],
    ['only the quote it started with', { html: quote, sigApplied: true, sigBase: quote }, false],
    ['the quote and the signature', { html: withSignature(quote, 'Ana'), sigApplied: true, sigBase: quote }, true],
  ] as [string, Partial<ComposeTab>, boolean][])('%s', (_, over, want) => {
    expect(hasContent(tab(over))).toBe(want);
  });
});

describe('signature', () => {
  it.each([
    [null, ''],
    [{ html: '<b>Ana</b>', enabled: false }, ''],
    [{ html: '  ', enabled: true }, ''],
    [{ html: '<b>Ana</b>', enabled: true }, '<b>Ana</b>'],
  ])('%j adds %j', (sig, want) => {
    expect(signatureHTML(sig)).toBe(want);
  });

  it('goes after the separator, and nothing is added without one', () => {
    expect(withSignature('<p>x</p>', 'Ana')).toBe('<p>x</p><br><br>--<br>Ana');
    expect(withSignature('<p>x</p>', '')).toBe('<p>x</p>');
  });
});

describe('message and title', () => {
  it('leaves the copies out while they are hidden and the attachment sizes always', () => {
    const t = tab({ to: 'a@b.c', cc: 'c@d.e', bcc: 'f@g.h', attachments: [{ filename: 'f', contentType: 'x/y', content: 'QQ==', size: 1 }] });
    expect(toMessage(t, false)).toEqual({ accountId: 'a', to: 'a@b.c', cc: '', bcc: '', subject: '', html: '', attachments: [{ filename: 'f', contentType: 'x/y', content: 'QQ==' }] });
    expect(toMessage(t)).toMatchObject({ cc: 'c@d.e', bcc: 'f@g.h' });
  });

  it('titles a tab by subject, else To, else nothing', () => {
    expect(tabTitle(tab({ subject: 'S', to: 'a@b.c' }))).toBe('S');
    expect(tabTitle(tab({ subject: ' ', to: 'a@b.c' }))).toBe('a@b.c');
    expect(tabTitle(tab())).toBe('');
  });
});

describe('mailto: links', () => {
  it('fill every field, the body as escaped lines', () => {
    expect(mailtoPreset({ to: 'a@x, b@y', cc: 'c@x', bcc: 'd@x', subject: 'Café & <more>', body: 'line <1>\nline 2 & 3\n' })).toEqual({
      to: 'a@x, b@y', cc: 'c@x', bcc: 'd@x', subject: 'Café & <more>', html: 'line &lt;1&gt;<br>line 2 &amp; 3<br>',
    });
  });

  it('give empty fields for missing or wrong ones', () => {
    expect(mailtoPreset({ to: 'a@x' } as never)).toEqual({ to: 'a@x', cc: '', bcc: '', subject: '', html: '' });
    expect(mailtoPreset({ to: 5, body: null } as never)).toEqual({ to: '', cc: '', bcc: '', subject: '', html: '' });
  });
});
