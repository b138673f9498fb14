import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Reader from '../../components/reader/Reader.svelte';
import { setTransport } from '../core/bridge';
import { K } from '../core/prefs';
import type { MessageBody } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { mail } from '../mail/mail.svelte';
import { ui } from '../shell/ui.svelte';
import { reader } from './reader.svelte';

let calls: [string, unknown[]][];
let host: HTMLElement;
let app: Record<string, unknown> | null;

beforeEach(() => {
  calls = [];
  setTransport(async (method, args) => {
    calls.push([method, args]);
    return method === 'AttachmentDataURI' ? 'data:image/png;base64,AA' : '';
  });
  localStorage.clear();
  mail.account = 'acc1';
  mail.body = null;
  mail.loading = false;
  reader.arrive(null);
  reader.previewsOn = false;
  ui.menu = null;
  host = document.createElement('div');
  document.body.append(host);
  app = mount(Reader, { target: host });
  flushSync();
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  host.remove();
});

function message(uid: number, over: Partial<MessageBody> = {}, meta: Partial<MessageBody['meta']> = {}): MessageBody {
  return {
    meta: {
      accountId: 'acc1',
      folder: 'INBOX',
      uid,
      from: 'ana@shop.example',
      fromName: 'Ana Pop',
      to: 'Me <me@work.ro>, bob@x.org',
      subject: 'Spring offer',
      date: '2024-05-15T09:05:00Z',
      seen: true,
      flagged: false,
      hasAttach: false,
      snippet: '',
      size: 1,
      path: '',
      ...meta,
    },
    html: '<p>Hello <img src="https://shop.example/a.png"></p>',
    text: 'Hello',
    attachments: null,
    hasRemoteContent: true,
    cc: '',
    ...over,
  };
}

function open(body: MessageBody): void {
  mail.body = body;
  flushSync();
}

const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const frame = () => $<HTMLIFrameElement>('iframe.message-frame')!;

describe('Reader pane', () => {
  it('shows the empty state, a spinner while loading, then the message', () => {
    expect($('.reader .reader-empty')?.textContent).toContain('✉️');
    mail.loading = true;
    flushSync();
    expect($('.reader-empty')).toBeNull();
    expect($('.spinner')).not.toBeNull();
    mail.loading = false;
    open(message(5));
    expect($('.reader-subject')?.textContent).toBe('Spring offer');
    const actions = [...host.querySelectorAll('.reader-actions button')].map((b) => b.getAttribute('data-action'));
    expect(actions).toEqual(['reply', 'replyAll', 'forward', 'flag', 'delete', 'print', 'source', 'prev', 'next']);
    for (const b of host.querySelectorAll('.reader-actions button')) {
      expect(b.getAttribute('title')).toBeTruthy();
      expect(b.getAttribute('aria-label')).toBe(b.getAttribute('title'));
    }
  });

  it('isolates the message in a script-only frame and re-renders it once remote content is allowed', () => {
    open(message(5));
    const f = frame();
    expect(f.getAttribute('sandbox')).toBe('allow-scripts');
    const blocked = f.getAttribute('srcdoc')!;
    expect(blocked).toContain('img-src data: cid:;');
    expect($('.remote-banner .load-always')?.textContent).toBe(t('reader.loadAlways', { domain: 'shop.example' }));

    $<HTMLButtonElement>('.remote-banner .load-once')!.click();
    flushSync();
    expect($('.remote-banner')).toBeNull();
    const allowed = frame().getAttribute('srcdoc')!;
    expect(allowed).toContain('img-src data: cid: http: https:;');
    const nonceOf = (s: string) => /nonce="([^"]+)"/.exec(s)![1];
    expect(nonceOf(allowed)).not.toBe(nonceOf(blocked));
    expect(JSON.parse(localStorage.getItem(K.imgMsgs)!)).toEqual(['acc1|INBOX|5']);
  });

  it('offers no always-load button for a sender without a domain, and no banner without remote content', () => {
    open(message(5, {}, { from: 'undisclosed-recipients' }));
    expect($('.remote-banner .load-once')).not.toBeNull();
    expect($('.remote-banner .load-always')).toBeNull();
    open(message(6, { hasRemoteContent: false }));
    expect($('.remote-banner')).toBeNull();
  });

  it('opens the image menu only for posts from its own frame', () => {
    open(message(5));
    const f = frame();
    window.dispatchEvent(new MessageEvent('message', { data: { __kestroImg: 1, src: 'https://a/b.png', x: 5, y: 6 }, source: window }));
    expect(ui.menu).toBeNull();
    window.dispatchEvent(
      new MessageEvent('message', { data: { __kestroImg: 1, src: 'https://a/b.png', x: 5, y: 6 }, source: f.contentWindow }),
    );
    expect(ui.menu?.items.map((i) => i.icon)).toEqual(['⬇', '↗']);
  });

  it('stops listening to the frame once removed', () => {
    open(message(5));
    const win = frame().contentWindow;
    unmount(app!);
    app = null;
    window.dispatchEvent(new MessageEvent('message', { data: { __kestroImg: 1, src: 'x', x: 0, y: 0 }, source: win }));
    expect(ui.menu).toBeNull();
  });

  it('shows a chip per attachment, and image previews when turned on', async () => {
    open(
      message(5, {
        attachments: [
          { filename: 'photo.png', contentType: 'image/png', size: 2048 },
          { filename: 'offer.pdf', contentType: 'application/pdf', size: 1536 },
        ],
      }),
    );
    const chips = [...host.querySelectorAll('.attachments .chip')];
    expect(chips.map((c) => c.textContent!.replace(/\s+/g, ' ').trim())).toEqual(['🖼️ photo.png 2.0 KB', '📕 offer.pdf 1.5 KB']);
    $<HTMLButtonElement>('.att-toggle')!.click();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect($<HTMLImageElement>('.attachments .chip img')?.getAttribute('src')).toBe('data:image/png;base64,AA');
    expect(host.querySelectorAll('.attachments .chip')).toHaveLength(2);
  });

  it('shows each recipient as its own button and Cc after the To line', () => {
    open(message(5, { cc: '"Dan D." <dan@x.org>' }));
    const people = [...host.querySelectorAll('.to-line .person')].map((b) => b.textContent);
    expect(people).toEqual(['Me', 'bob@x.org', 'Dan D.']);
    (host.querySelectorAll('.to-line .person')[2] as HTMLButtonElement).click();
    flushSync();
    expect(reader.card).toMatchObject({ name: 'Dan D.', email: 'dan@x.org' });
    expect(document.querySelector('.address-card')).not.toBeNull();
  });

  it('opens the source dialog with the raw text, read-only', async () => {
    setTransport(async (method) => (method === 'MessageSource' ? 'Subject: x\n\nbody' : ''));
    open(message(5));
    $<HTMLButtonElement>('[data-action="source"]')!.click();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    const area = document.querySelector<HTMLTextAreaElement>('.source-dialog textarea')!;
    expect(area.readOnly).toBe(true);
    expect(area.value).toBe('Subject: x\n\nbody');
    open(message(6));
    expect(document.querySelector('.source-dialog')).toBeNull();
  });
});
