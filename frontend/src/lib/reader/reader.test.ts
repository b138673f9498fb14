import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreError, setTransport } from '../core/bridge';
import { K } from '../core/prefs';
import type { Attachment, MessageBody } from '../core/types';
import { lookup, t } from '../i18n/i18n.svelte';
import { compose } from '../compose/compose.svelte';
import { mail } from '../mail/mail.svelte';
import { ui } from '../shell/ui.svelte';
// The shell wires the mail view's compose requests to the compose tabs.
import '../shell/shell.svelte';
import { forwardHTML, quoteHTML } from './frame';
import { COPY_MARK_MS, NOTICE_MS, reader, replyTo } from './reader.svelte';

type Answer = unknown | ((...args: unknown[]) => unknown);
let calls: [string, unknown[]][];
let answers: Record<string, Answer>;

function callsOf(method: string): unknown[][] {
  return calls.filter(([m]) => m === method).map(([, a]) => a);
}

beforeEach(() => {
  calls = [];
  answers = {};
  setTransport(async (method, args) => {
    calls.push([method, args]);
    const a = answers[method];
    const v = typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : a;
    if (v instanceof Error) throw v;
    return v;
  });
  localStorage.clear();
  mail.account = 'acc1';
  mail.accounts = [{ id: 'acc1', email: 'me@work.ro' } as never];
  mail.body = null;
  compose.tabs = [];
  reader.arrive(null);
  reader.notice = '';
  ui.menu = null;
  ui.dialog = null;
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

function message(uid: number, over: Partial<MessageBody> = {}, meta: Partial<MessageBody['meta']> = {}): MessageBody {
  return {
    meta: {
      accountId: 'acc1',
      folder: 'INBOX',
      uid,
      from: 'ana@shop.example',
      fromName: 'Ana',
      to: 'me@work.ro',
      subject: 'Hi',
      date: '2024-05-15T09:05:00Z',
      seen: true,
      flagged: false,
      hasAttach: false,
      snippet: '',
      size: 1,
      path: '',
      ...meta,
    },
    html: '<p>x</p>',
    text: 'x',
    attachments: null,
    hasRemoteContent: true,
    cc: '',
    ...over,
  };
}

/** Opens a message as the mail view would, and lets the reader see it. */
function show(body: MessageBody): void {
  mail.body = body;
  reader.arrive(body);
}

describe('remote content permission', () => {
  it.each([
    ['nothing stored', {}, 'ana@shop.example', 'shop.example', false],
    ['domain stored', { [K.imgDomains]: ['shop.example'] }, 'ana@shop.example', 'shop.example', true],
    ['domain matched lower-cased', { [K.imgDomains]: ['shop.example'] }, ' Ana@Shop.Example ', 'shop.example', true],
    ['message key stored', { [K.imgMsgs]: ['acc1|INBOX|5'] }, 'ana@shop.example', 'shop.example', true],
    ['another message of the sender stored', { [K.imgMsgs]: ['acc1|INBOX|6'] }, 'ana@shop.example', 'shop.example', false],
    ['address without "@"', { [K.imgDomains]: [''] }, 'undisclosed', '', false],
    ['address with two "@"', {}, 'a@b@c.org', '', false],
    ['unreadable store', { [K.imgDomains]: '{oops' }, 'ana@shop.example', 'shop.example', false],
  ])('%s', (_, stored, from, domain, allowed) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
    show(message(5, {}, { from }));
    expect(reader.domain).toBe(domain);
    expect(reader.allowed).toBe(allowed);
  });

  it('load once allows this message now and later, but not other messages of the sender', () => {
    show(message(5));
    const before = reader.nonce;
    reader.loadOnce();
    expect(reader.allowed).toBe(true);
    expect(reader.nonce).not.toBe(before);
    expect(JSON.parse(localStorage.getItem(K.imgMsgs)!)).toEqual(['acc1|INBOX|5']);

    show(message(6));
    expect(reader.allowed).toBe(false);
    show(message(5));
    expect(reader.allowed).toBe(true);
    reader.loadOnce();
    expect(JSON.parse(localStorage.getItem(K.imgMsgs)!)).toEqual(['acc1|INBOX|5']);
  });

  it('load always allows every message from the domain', () => {
    show(message(5));
    reader.loadAlways();
    expect(reader.allowed).toBe(true);
    expect(JSON.parse(localStorage.getItem(K.imgDomains)!)).toEqual(['shop.example']);
    show(message(9, {}, { from: 'bob@SHOP.example' }));
    expect(reader.allowed).toBe(true);
  });

  it('keeps the rendering when only the flag of the same message changes', () => {
    const body = message(5);
    show(body);
    const n = reader.nonce;
    reader.loadOnce();
    const allowedNonce = reader.nonce;
    expect(allowedNonce).not.toBe(n);
    show({ ...body, meta: { ...body.meta, flagged: true } });
    expect(reader.nonce).toBe(allowedNonce);
  });
});

describe('image previews', () => {
  const atts: Attachment[] = [
    { filename: 'a.png', contentType: 'IMAGE/PNG', size: 10 },
    { filename: 'b.pdf', contentType: 'application/pdf', size: 10 },
    { filename: 'c.jpg', contentType: 'image/jpeg', size: 10 },
  ];

  it('with previews on, fetches each image attachment once; a failure leaves a chip', async () => {
    localStorage.setItem(K.previewImages, '1');
    reader.previewsOn = true;
    answers.AttachmentDataURI = (_a: unknown, _f: unknown, _u: unknown, i: unknown) =>
      i === 0 ? 'data:image/png;base64,AA' : new Error('gone');
    show(message(5, { attachments: atts }));
    await flush();
    expect(callsOf('AttachmentDataURI')).toEqual([
      ['acc1', 'INBOX', 5, 0],
      ['acc1', 'INBOX', 5, 2],
    ]);
    expect(reader.previews).toEqual({ 0: 'data:image/png;base64,AA' });

    reader.togglePreviews();
    reader.togglePreviews();
    await flush();
    expect(callsOf('AttachmentDataURI')).toHaveLength(2);
  });

  it('with previews off fetches nothing until turned on, which is remembered', async () => {
    reader.previewsOn = false;
    answers.AttachmentDataURI = 'data:x';
    show(message(5, { attachments: atts }));
    await flush();
    expect(callsOf('AttachmentDataURI')).toHaveLength(0);
    reader.togglePreviews();
    await flush();
    expect(localStorage.getItem(K.previewImages)).toBe('1');
    expect(Object.keys(reader.previews)).toEqual(['0', '2']);
    reader.togglePreviews();
    expect(localStorage.getItem(K.previewImages)).toBe('0');
  });

  it('drops a preview that arrives after another message opened', async () => {
    reader.previewsOn = true;
    let release: (v: string) => void = () => {};
    answers.AttachmentDataURI = () => new Promise((r) => (release = r));
    show(message(5, { attachments: [atts[0]] }));
    show(message(6));
    release('data:late');
    await flush();
    expect(reader.previews).toEqual({});
  });
});

describe('attachments', () => {
  it('open failure shows the error under the bar; a new message clears it', async () => {
    answers.OpenAttachment = new Error('no app');
    show(message(5, { attachments: [{ filename: 'a.bin', contentType: 'x/y', size: 1 }] }));
    await reader.openAttachment(0);
    expect(callsOf('OpenAttachment')).toEqual([['acc1', 'INBOX', 5, 0]]);
    expect(reader.openErr).toBe(t('reader.openErr') + 'no app');
    expect(reader.openErrIndex).toBe(0);
    show(message(6));
    expect(reader.openErr).toBe('');
    expect(reader.openErrIndex).toBe(-1);
  });

  it('a type with no application: the translated error, then "Save instead" saves that attachment', async () => {
    answers.OpenAttachment = new CoreError('open "x" with default app: exit status 3', 'open-no-application', 'x');
    answers.SaveAttachment = '/home/u/Downloads/b.bin';
    const two = [
      { filename: 'a.bin', contentType: 'x/y', size: 1 },
      { filename: 'b.bin', contentType: 'x/y', size: 1 },
    ];
    show(message(7, { attachments: two }));
    await reader.openAttachment(1);
    expect(reader.openErr).toBe(t('reader.openErr') + t('err.open-no-application'));
    reader.saveInstead();
    await flush();
    expect(callsOf('SaveAttachment')).toEqual([['acc1', 'INBOX', 7, 1]]);
    expect(reader.openErr).toBe('');
    expect(reader.notice).toBe('✓ /home/u/Downloads/b.bin');
  });

  it.each([
    ['download', 'SaveAttachment', '/home/u/Downloads/a.pdf', '✓ /home/u/Downloads/a.pdf'],
    ['download', 'SaveAttachment', new Error('disk full'), '⚠ disk full'],
    ['open', 'OpenAttachmentInBrowser', new Error('no browser'), '⚠ no browser'],
    ['open', 'OpenAttachmentInBrowser', undefined, ''],
  ])('menu %s → %s answering %s shows %j', async (id, method, answer, notice) => {
    answers[method] = answer;
    show(message(5, { attachments: [{ filename: 'a.pdf', contentType: 'application/pdf', size: 1 }] }));
    reader.attachmentMenu(40, 50, 0);
    expect(ui.menu?.x).toBe(40);
    expect(ui.menu?.items.map((i) => i.icon)).toEqual(['⬇', '↗']);
    ui.menu!.pick(id);
    await flush();
    expect(callsOf(method)).toEqual([['acc1', 'INBOX', 5, 0]]);
    expect(reader.notice).toBe(notice);
  });
});

describe('posts from the message frame', () => {
  let frame: HTMLIFrameElement;
  beforeEach(() => {
    frame = document.createElement('iframe');
    document.body.append(frame);
    frame.getBoundingClientRect = () => ({ left: 300, top: 120 }) as DOMRect;
  });
  afterEach(() => frame.remove());

  const post = (data: unknown, source?: Window | null) =>
    new MessageEvent('message', { data, source: source === undefined ? frame.contentWindow : source });

  it.each([
    ['another window', () => post({ __kestroImg: 1, src: 'https://a/b.png', x: 1, y: 1 }, window), false],
    ['no window', () => post({ __kestroImg: 1, src: 'https://a/b.png', x: 1, y: 1 }, null), false],
    ['no marker', () => post({ src: 'https://a/b.png', x: 1, y: 1 }), false],
    ['no source', () => post({ __kestroImg: 1, x: 1, y: 1 }), false],
    ['a source that is not text', () => post({ __kestroImg: 1, src: 5, x: 1, y: 1 }), false],
    ['not an object', () => post('hello'), false],
    ['the frame right-clicking an image', () => post({ __kestroImg: 1, src: 'https://a/b.png', x: 10, y: 20 }), true],
  ])('%s → menu %s', (_, e, opens) => {
    show(message(5));
    expect(reader.onFramePost(e(), frame)).toBe(opens);
    expect(ui.menu !== null).toBe(opens);
    if (opens) expect([ui.menu!.x, ui.menu!.y]).toEqual([310, 140]);
  });

  it.each([
    ['download', 'SaveImageURL', '/d/b.png', '✓ /d/b.png'],
    ['download', 'SaveImageURL', new Error('403'), '⚠ 403'],
    ['open', 'OpenImageURLInBrowser', new Error('nope'), '⚠ nope'],
  ])('image menu %s calls %s with the source', async (id, method, answer, notice) => {
    answers[method] = answer;
    show(message(5));
    reader.onFramePost(post({ __kestroImg: 1, src: 'data:image/png;base64,AA', x: 0, y: 0 }), frame);
    ui.menu!.pick(id);
    await flush();
    expect(callsOf(method)).toEqual([['data:image/png;base64,AA']]);
    expect(reader.notice).toBe(notice);
  });

  it('links: web addresses open with no opener, mailto: a compose tab, other schemes nothing, another window is ignored', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    show(message(5));
    expect(reader.onFramePost(post({ __kestroLink: 1, href: 'https://shop.example/a', text: 'shop' }, window), frame)).toBe(false);
    expect(open).not.toHaveBeenCalled();
    expect(reader.onFramePost(post({ __kestroLink: 1, href: 'https://shop.example/a', text: 'shop' }), frame)).toBe(true);
    expect(open.mock.calls).toEqual([['https://shop.example/a', '_blank', 'noopener,noreferrer']]);
    // The core decodes the address; its failure is said in the reader.
    answers.ParseMailto = { to: 'ana@x.example', cc: '', bcc: 'b@x.example', subject: 'Hi', body: '' };
    reader.onFramePost(post({ __kestroLink: 1, href: 'mailto:ana@x.example?subject=Hi', text: '' }), frame);
    await flush();
    expect(callsOf('ParseMailto')).toEqual([['mailto:ana@x.example?subject=Hi']]);
    expect(compose.tabs.map((tab) => [tab.to, tab.bcc, tab.subject])).toEqual([['ana@x.example', 'b@x.example', 'Hi']]);
    answers.ParseMailto = new CoreError('mailto: address with a bad % escape');
    reader.onFramePost(post({ __kestroLink: 1, href: 'mailto:a@x?subject=%zz', text: '' }), frame);
    await flush();
    expect(reader.notice).toBe('⚠ mailto: address with a bad % escape');
    expect(compose.tabs).toHaveLength(1);
    reader.onFramePost(post({ __kestroLink: 1, href: 'javascript:alert(1)', text: 'x' }), frame);
    expect(reader.notice).toBe('⚠ ' + t('reader.linkRefused'));
    expect(open).toHaveBeenCalledTimes(1);
    open.mockRestore();
  });

  it('a link showing another domain asks first; cancel opens nothing, open opens it', () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    show(message(5));
    reader.onFramePost(post({ __kestroLink: 1, href: 'https://x.example/pay', text: 'y.example' }), frame);
    expect(reader.linkQuestion).toEqual({ url: 'https://x.example/pay', real: 'x.example', shown: 'y.example' });
    expect(lookup('en', 'reader.linkAskBody', { real: 'x.example', shown: 'y.example' })).toBe('This link goes to x.example, not y.example.');
    reader.answerLink(false);
    expect(reader.linkQuestion).toBeNull();
    expect(open).not.toHaveBeenCalled();
    reader.onFramePost(post({ __kestroLink: 1, href: 'https://x.example/pay', text: 'y.example' }), frame);
    reader.answerLink(true);
    expect(open.mock.calls).toEqual([['https://x.example/pay', '_blank', 'noopener,noreferrer']]);
    open.mockRestore();
  });

  it('the address under the pointer shows until the pointer leaves or another message opens', () => {
    show(message(5));
    reader.onFramePost(post({ __kestroHover: 1, href: 'https://real.example/x' }), frame);
    expect(reader.hover).toBe('https://real.example/x');
    reader.onFramePost(post({ __kestroHover: 1, href: '' }), frame);
    expect(reader.hover).toBe('');
    reader.onFramePost(post({ __kestroHover: 1, href: 'https://real.example/y' }), frame);
    show(message(6));
    expect(reader.hover).toBe('');
  });
});

describe('notice and copy marks', () => {
  it('a notice disappears after 6 s; a newer one restarts the clock', () => {
    vi.useFakeTimers();
    reader.say('✓ one');
    vi.advanceTimersByTime(NOTICE_MS - 100);
    reader.say('✓ two');
    vi.advanceTimersByTime(NOTICE_MS - 100);
    expect(reader.notice).toBe('✓ two');
    vi.advanceTimersByTime(100);
    expect(reader.notice).toBe('');
  });

  it('a copy mark lasts 1.3 s; a failing clipboard changes nothing', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await reader.copy('from', 'ana@shop.example');
    expect(writeText).toHaveBeenCalledWith('ana@shop.example');
    expect(reader.copied).toBe('from');
    vi.advanceTimersByTime(COPY_MARK_MS);
    expect(reader.copied).toBe('');
    writeText.mockRejectedValue(new Error('denied'));
    await reader.copy('to', 'x');
    expect(reader.copied).toBe('');
  });
});

describe('print', () => {
  it('without a message says so', async () => {
    await reader.print();
    expect(reader.notice).toBe('⚠ no message');
    expect(document.querySelector('iframe.print-frame')).toBeNull();
  });

  it('prints the printable view from one hidden same-origin frame with no scripts, with no outside opener', async () => {
    const printed: string[] = [];
    const print = vi.spyOn(HTMLIFrameElement.prototype, 'contentWindow', 'get');
    print.mockImplementation(function (this: HTMLIFrameElement) {
      return { focus() {}, print: () => printed.push(this.srcdoc) } as unknown as Window;
    });
    show(message(5, {}, { subject: 'Invoice <42>' }));
    const done = reader.print();
    expect(reader.notice).toBe('🖨 …');
    const frame = document.querySelector<HTMLIFrameElement>('iframe.print-frame')!;
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin allow-modals');
    frame.dispatchEvent(new Event('load'));
    await done;
    expect(printed).toHaveLength(1);
    expect(printed[0]).toContain('<h1>Invoice &lt;42&gt;</h1>');
    expect(reader.notice).toBe('');
    // A second print replaces the frame.
    const again = reader.print();
    expect(document.querySelectorAll('iframe.print-frame')).toHaveLength(1);
    document.querySelector('iframe.print-frame')!.dispatchEvent(new Event('load'));
    await again;
    expect(printed).toHaveLength(2);
    expect(callsOf('OpenPrintable')).toHaveLength(0);
    print.mockRestore();
    document.querySelector('iframe.print-frame')?.remove();
  });

  it('a print that fails shows the error', async () => {
    const print = vi.spyOn(HTMLIFrameElement.prototype, 'contentWindow', 'get');
    print.mockImplementation(() => ({ focus() {}, print: () => { throw new Error('no printer'); } }) as unknown as Window);
    show(message(5));
    const done = reader.print();
    document.querySelector('iframe.print-frame')!.dispatchEvent(new Event('load'));
    await done;
    expect(reader.notice).toBe('⚠ no printer');
    print.mockRestore();
    document.querySelector('iframe.print-frame')?.remove();
  });
});

describe('source dialog', () => {
  it('shows a spinner, then the source; a failure shows its text', async () => {
    answers.MessageSource = 'From: a\r\n\r\nbody';
    show(message(5));
    const p = reader.openSource();
    expect(reader.source).toEqual({ loading: true, text: '' });
    await p;
    expect(callsOf('MessageSource')).toEqual([['acc1', 'INBOX', 5]]);
    expect(reader.source).toEqual({ loading: false, text: 'From: a\r\n\r\nbody' });

    answers.MessageSource = new Error('file missing');
    await reader.openSource();
    expect(reader.source).toEqual({ loading: false, text: 'file missing' });
  });

  it('closes when another message opens, and a late answer does not reopen it', async () => {
    let release: (v: string) => void = () => {};
    answers.MessageSource = () => new Promise((r) => (release = r));
    show(message(5));
    const p = reader.openSource();
    show(message(6));
    expect(reader.source).toBeNull();
    release('late');
    await p;
    expect(reader.source).toBeNull();
  });
});

describe('address card', () => {
  beforeEach(() => {
    Object.assign(window, { innerWidth: 1000, innerHeight: 700 });
    show(message(5));
  });

  it.each([
    ['room below and right', 100, 100, { left: 100, top: 106 }],
    ['near the right edge', 900, 100, { left: 692, top: 106 }],
    ['near the bottom', 100, 600, { left: 100, top: 374 }],
  ])('%s', (_, x, y, pos) => {
    reader.openCard(x, y, 'Ana', 'ana@shop.example');
    expect(reader.card).toEqual({ ...pos, name: 'Ana', email: 'ana@shop.example' });
  });

  it('compose opens a new form to the address', () => {
    reader.openCard(1, 1, 'Ana', 'ana@shop.example');
    reader.cardCompose();
    expect(compose.tabs).toHaveLength(1);
    expect(compose.active).toBe(compose.tabs[0].tid);
    expect(compose.tabs[0]).toMatchObject({ accountId: 'acc1', to: 'ana@shop.example' });
    expect(reader.card).toBeNull();
  });

  it('filter searches for mail from the address', async () => {
    answers.SearchPage = { items: [], total: 0, next: -1 };
    reader.openCard(1, 1, 'Ana', 'ana@shop.example');
    reader.cardFilter();
    await flush();
    expect(mail.searchText).toBe('from:ana@shop.example');
    expect(callsOf('SearchPage')).toEqual([['', '', 'from:ana@shop.example', '', 0, 0, 'date', 0, 200]]);
  });

  it('block opens the rules dialog with a deleting rule for the address', () => {
    reader.openCard(1, 1, '', 'spam@bad.example');
    reader.cardBlock();
    expect(ui.dialog).toBe('rules');
    expect(ui.args.preset).toEqual({
      id: '',
      name: 'Block spam@bad.example',
      field: 'from',
      op: 'contains',
      value: 'spam@bad.example',
      action: 'delete',
      moveTo: '',
      enabled: true,
    });
  });
});

describe('replyTo', () => {
  const body = message(5, { cc: 'ME@WORK.RO, Dan <dan@x.org>' }, { fromName: '', subject: 'RE: Plan', to: 'Me <me@work.ro>, Bob <bob@x.org>' });

  it.each([
    ['reply', [['ana@shop.example', 'ana@shop.example']], { to: 'ana@shop.example', cc: '', subject: 'RE: Plan' }],
    ['replyAll', [['ana@shop.example', 'ana@shop.example']], { to: 'ana@shop.example', cc: 'Bob <bob@x.org>, Dan <dan@x.org>', subject: 'RE: Plan' }],
    ['forward', [], { to: '', cc: '', subject: 'Fwd: RE: Plan' }],
  ] as const)('%s', async (kind, contacts, fields) => {
    answers.AddContact = new Error('contacts unavailable');
    show(body);
    await replyTo(kind);
    expect(callsOf('AddContact')).toEqual(contacts);
    expect(compose.tabs).toHaveLength(1);
    expect(compose.tabs[0]).toMatchObject({ accountId: 'acc1', ...fields, html: kind === 'forward' ? forwardHTML(body, 'ro') : quoteHTML(body, 'ro'), touched: false });
  });

  it('forwards the attachments byte for byte with their names and types, leaving out those that cannot be had', async () => {
    const withFiles = message(5, {
      attachments: [
        { filename: 'invoice.pdf', contentType: 'application/pdf', size: 3 },
        { filename: 'gone.bin', contentType: '', size: 9 },
        { filename: 'chart.png', contentType: 'image/png', size: 0 },
      ],
    });
    answers.AttachmentDataURI = (_a: unknown, _f: unknown, _u: unknown, i: unknown) =>
      i === 0 ? 'data:application/pdf;base64,JVBE' : i === 1 ? new Error('gone') : 'data:image/png;base64,iVBORw0=';
    show(withFiles);
    await replyTo('forward');
    // (The reader also asks for the picture's preview on its own.)
    expect(callsOf('AttachmentDataURI')).toEqual(expect.arrayContaining([['acc1', 'INBOX', 5, 0], ['acc1', 'INBOX', 5, 1], ['acc1', 'INBOX', 5, 2]]));
    expect(compose.tabs[0].attachments).toEqual([
      { filename: 'invoice.pdf', contentType: 'application/pdf', content: 'JVBE', size: 3 },
      { filename: 'chart.png', contentType: 'image/png', content: 'iVBORw0=', size: 0 },
    ]);
    // A reply carries none.
    compose.tabs = [];
    await replyTo('reply');
    expect(compose.tabs[0].attachments).toEqual([]);
  });

  it('does nothing without an open message', async () => {
    await replyTo('reply');
    expect(calls).toEqual([]);
    expect(ui.dialog).toBeNull();
  });
});
