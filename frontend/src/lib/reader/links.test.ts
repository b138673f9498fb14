import { describe, expect, it } from 'vitest';
import { hostOf, linkAction, shownHost } from './links';

describe('links out of a message', () => {
  it.each([
    // address, text, what happens
    ['https://shop.example/cart', 'Your cart', { kind: 'open', url: 'https://shop.example/cart' }],
    ['http://shop.example/', 'shop.example', { kind: 'open', url: 'http://shop.example/' }],
    ['https://www.bank.example/login', 'https://bank.example', { kind: 'open', url: 'https://www.bank.example/login' }],
    ['https://login.bank.example/', 'bank.example', { kind: 'open', url: 'https://login.bank.example/' }],
    ['https://bank.example/', 'WWW.BANK.EXAMPLE/help', { kind: 'open', url: 'https://bank.example/' }],
    ['https://x.example/steal', 'y.example', { kind: 'ask', url: 'https://x.example/steal', real: 'x.example', shown: 'y.example' }],
    ['https://evil.example/', 'https://www.bank.example/login?x=1', { kind: 'ask', url: 'https://evil.example/', real: 'evil.example', shown: 'bank.example' }],
    ['https://bank.example.evil.example/', 'bank.example', { kind: 'ask', url: 'https://bank.example.evil.example/', real: 'bank.example.evil.example', shown: 'bank.example' }],
    ['https://xn--bcher-kva.example/', 'bücher.example', { kind: 'open', url: 'https://xn--bcher-kva.example/' }],
    ['https://other.example/', 'bücher.example', { kind: 'ask', url: 'https://other.example/', real: 'other.example', shown: 'xn--bcher-kva.example' }],
    ['https://x.example/', 'Read more on y.example today', { kind: 'open', url: 'https://x.example/' }],
    ['https://x.example/', 'v1.2', { kind: 'open', url: 'https://x.example/' }],
    ['javascript:alert(1)', 'x.example', { kind: 'refuse' }],
    ['file:///etc/passwd', 'passwd', { kind: 'refuse' }],
    ['data:text/html,<b>x</b>', 'x', { kind: 'refuse' }],
    ['ftp://files.example/a', 'files.example', { kind: 'refuse' }],
    ['about:srcdoc#top', 'Top', { kind: 'refuse' }],
    ['not an address', '', { kind: 'refuse' }],
  ])('%s shown as %j', (href, text, want) => {
    expect(linkAction(href, text)).toEqual(want);
  });

  it('mailto: goes to a compose tab whole, for the core to decode; other schemes named alike do not', () => {
    expect(linkAction('mailto:ana@x.example', 'write to me')).toEqual({ kind: 'compose', uri: 'mailto:ana@x.example' });
    expect(linkAction('MAILTO:a@x.example?subject=%E0%A4%A', 'x.example')).toEqual({ kind: 'compose', uri: 'MAILTO:a@x.example?subject=%E0%A4%A' });
    expect(linkAction('mailtox:a@x.example', 'a')).toEqual({ kind: 'refuse' });
  });

  it('hosts: web addresses only; shown domains only when the whole text is one', () => {
    expect(hostOf('HTTPS://WWW.Example.ORG./a')).toBe('example.org');
    expect(hostOf('mailto:a@b.example')).toBe('');
    expect(shownHost('  example.org  ')).toBe('example.org');
    expect(shownHost('example.org and more')).toBe('');
    expect(shownHost('Click here')).toBe('');
    expect(shownHost('report.pdf')).toBe('');
    expect(shownHost('https://report.pdf')).toBe('report.pdf');
  });
});
