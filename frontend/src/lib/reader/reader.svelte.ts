// The reader pane's own state: remote-content permission, image previews, the notice line, copy
// marks, the address card, the source dialog, and the actions on the open message. The open
// message itself and its loading flag belong to the mail view (`mail.body`, `mail.loading`).
import { backend, errorText } from '../core/bridge';
import { getJSON, getText, isStringArray, K, setJSON, setText } from '../core/prefs';
import type { MessageBody } from '../core/types';
import { i18n, t } from '../i18n/i18n.svelte';
import { mail, msgKey } from '../mail/mail.svelte';
import { ui, type MenuItem } from '../shell/ui.svelte';
import { domainOf } from '../util/avatar';
import { nonce as freshNonce } from '../util/html';
import { placeCard } from '../util/placement';
import { messageAttachments } from '../compose/attachments';
import { mailtoPreset } from '../compose/tabs';
import { printDocument, replyPreset, type ReplyKind } from './frame';
import { linkAction } from './links';
import { printInFrame } from './print';

/** A link whose text shows another domain than the one it goes to, waiting for the user. */
export interface LinkQuestion {
  url: string;
  real: string;
  shown: string;
}

export const NOTICE_MS = 6000;
export const COPY_MARK_MS = 1300;
export const CARD_W = 300;
export const CARD_H = 220;

export interface AddressCard {
  left: number;
  top: number;
  name: string;
  email: string;
}

export interface SourceView {
  loading: boolean;
  text: string;
}

/** The message key of a body (its own account, else the current one). */
export function bodyKey(b: MessageBody): string {
  return msgKey(b.meta.accountId || mail.account, b.meta.folder, b.meta.uid);
}

function where(b: MessageBody): [string, string, number] {
  return [b.meta.accountId || mail.account, b.meta.folder, b.meta.uid];
}

export const isImage = (contentType: string) => (contentType ?? '').toLowerCase().startsWith('image/');

class Reader {
  /** Key of the message the state below belongs to; '' with none. */
  key = '';
  domain = $state('');
  allowed = $state(false);
  /** Fresh for each rendering of the frame: a new message or a new permission. */
  nonce = $state(freshNonce());
  previewsOn = $state(getText(K.previewImages) === '1');
  previews = $state<Record<number, string>>({});
  private asked = new Set<number>();
  openErr = $state('');
  /** The attachment that failed to open, offered to be saved instead; -1 with none. */
  openErrIndex = $state(-1);
  notice = $state('');
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  copied = $state('');
  private copyTimer: ReturnType<typeof setTimeout> | undefined;
  card = $state<AddressCard | null>(null);
  source = $state<SourceView | null>(null);
  private sourceGen = 0;
  /** Where the link under the pointer really goes ('' with none). */
  hover = $state('');
  linkQuestion = $state<LinkQuestion | null>(null);

  /** Called whenever the mail view's open message changes; a different message resets the state. */
  arrive(body: MessageBody | null): void {
    const key = body ? bodyKey(body) : '';
    if (key === this.key) return;
    this.key = key;
    this.openErr = '';
    this.openErrIndex = -1;
    this.previews = {};
    this.asked = new Set();
    this.card = null;
    this.hover = '';
    this.linkQuestion = null;
    this.closeSource();
    this.domain = body ? domainOf(body.meta.from) : '';
    this.allowed = body ? this.permitted(key, this.domain) : false;
    this.nonce = freshNonce();
    if (body && this.previewsOn) this.fetchPreviews(body);
  }

  private permitted(key: string, domain: string): boolean {
    if (domain && getJSON<string[]>(K.imgDomains, [], isStringArray).includes(domain)) return true;
    return getJSON<string[]>(K.imgMsgs, [], isStringArray).includes(key);
  }

  private allow(): void {
    this.allowed = true;
    this.nonce = freshNonce();
  }

  /** Remote content for this message, now and whenever it is opened again. */
  loadOnce(): void {
    if (!this.key) return;
    const list = getJSON<string[]>(K.imgMsgs, [], isStringArray);
    if (!list.includes(this.key)) setJSON(K.imgMsgs, [...list, this.key]);
    this.allow();
  }

  /** Remote content for every message from the sender's domain. */
  loadAlways(): void {
    if (!this.key || !this.domain) return;
    const list = getJSON<string[]>(K.imgDomains, [], isStringArray);
    if (!list.includes(this.domain)) setJSON(K.imgDomains, [...list, this.domain]);
    this.allow();
  }

  // ---- attachments ----

  togglePreviews(): void {
    this.previewsOn = !this.previewsOn;
    setText(K.previewImages, this.previewsOn ? '1' : '0');
    if (this.previewsOn && mail.body) this.fetchPreviews(mail.body);
  }

  /** Each image attachment is asked for once per message; a failure leaves it as a chip. */
  private fetchPreviews(body: MessageBody): void {
    const key = this.key;
    (body.attachments ?? []).forEach((a, i) => {
      if (!isImage(a.contentType) || this.asked.has(i)) return;
      this.asked.add(i);
      backend.AttachmentDataURI(...where(body), i).then(
        (uri) => {
          if (key === this.key && uri) this.previews[i] = uri;
        },
        () => {},
      );
    });
  }

  async openAttachment(index: number): Promise<void> {
    const body = mail.body;
    if (!body) return;
    const key = this.key;
    this.openErr = '';
    this.openErrIndex = -1;
    try {
      await backend.OpenAttachment(...where(body), index);
    } catch (e) {
      if (key !== this.key) return;
      this.openErr = t('reader.openErr') + errorText(e);
      this.openErrIndex = index;
    }
  }

  /** The attachment that could not be opened goes to the Downloads folder instead. */
  saveInstead(): void {
    const body = mail.body;
    const index = this.openErrIndex;
    if (!body || index < 0) return;
    this.openErr = '';
    this.openErrIndex = -1;
    void this.report(backend.SaveAttachment(...where(body), index), true);
  }

  attachmentMenu(x: number, y: number, index: number): void {
    const body = mail.body;
    if (!body) return;
    const at = where(body);
    ui.openMenu(x, y, saveOpenItems(), (id) => {
      if (id === 'download') void this.report(backend.SaveAttachment(...at, index), true);
      else if (id === 'open') void this.report(backend.OpenAttachmentInBrowser(...at, index), false);
    });
  }

  // ---- images inside the message ----

  /**
   * A post from the window: only the message frame's own right-click on an image counts, since
   * anything else on the page could post the same shape.
   */
  onFramePost(e: MessageEvent, frame: HTMLIFrameElement | null | undefined): boolean {
    if (!frame || !frame.contentWindow || e.source !== frame.contentWindow) return false;
    const link = e.data as { __kestroLink?: unknown; __kestroHover?: unknown; href?: unknown; text?: unknown } | null;
    if (link && typeof link === 'object' && typeof link.href === 'string') {
      if (link.__kestroHover) {
        this.hover = link.href;
        return true;
      }
      if (link.__kestroLink) {
        this.follow(link.href, typeof link.text === 'string' ? link.text : '');
        return true;
      }
    }
    const d = e.data as { __kestroImg?: unknown; src?: unknown; x?: unknown; y?: unknown } | null;
    if (!d || typeof d !== 'object' || !d.__kestroImg || typeof d.src !== 'string' || !d.src) return false;
    const src = d.src;
    const r = frame.getBoundingClientRect();
    const x = r.left + (Number(d.x) || 0);
    const y = r.top + (Number(d.y) || 0);
    ui.openMenu(x, y, saveOpenItems(), (id) => {
      if (id === 'download') void this.report(backend.SaveImageURL(src), true);
      else if (id === 'open') void this.report(backend.OpenImageURLInBrowser(src), false);
    });
    return true;
  }

  // ---- links inside the message ----

  /** A click on a link in the message: out to the browser, a compose tab, a question, or nothing. */
  follow(href: string, text: string): void {
    const act = linkAction(href, text);
    if (act.kind === 'open') openOutside(act.url);
    else if (act.kind === 'compose') void this.composeTo(act.uri);
    else if (act.kind === 'ask') this.linkQuestion = { url: act.url, real: act.real, shown: act.shown };
    else this.say('⚠ ' + t('reader.linkRefused'));
  }

  /** A mailto: link: a compose tab with the fields the core decoded, or why it could not. */
  private async composeTo(uri: string): Promise<void> {
    try {
      mail.compose(mailtoPreset(await backend.ParseMailto(uri)));
    } catch (e) {
      this.say('⚠ ' + errorText(e));
    }
  }

  answerLink(open: boolean): void {
    const q = this.linkQuestion;
    this.linkQuestion = null;
    if (q && open) openOutside(q.url);
  }

  /** Save and open-in-window results: the saved path, or the error. */
  private async report(p: Promise<string | void>, saved: boolean): Promise<void> {
    try {
      const path = await p;
      if (saved) this.say('✓ ' + (path ?? ''));
    } catch (e) {
      this.say('⚠ ' + errorText(e));
    }
  }

  // ---- notice and copy marks ----

  /** The notice line; `sticky` keeps it until the next one (a result still to come). */
  say(text: string, sticky = false): void {
    clearTimeout(this.noticeTimer);
    this.notice = text;
    if (!sticky) this.noticeTimer = setTimeout(() => (this.notice = ''), NOTICE_MS);
  }

  /** Copies text; the button named `mark` shows its tick for a moment. A failure changes nothing. */
  async copy(mark: string, text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    clearTimeout(this.copyTimer);
    this.copied = mark;
    this.copyTimer = setTimeout(() => (this.copied = ''), COPY_MARK_MS);
  }

  // ---- address card ----

  openCard(x: number, y: number, name: string, email: string): void {
    const pos = placeCard(x, y, CARD_W, CARD_H, window.innerWidth, window.innerHeight);
    this.card = { ...pos, name, email };
  }

  closeCard(): void {
    this.card = null;
  }

  cardCompose(): void {
    const c = this.card;
    if (!c) return;
    this.card = null;
    mail.compose({ to: c.email });
  }

  cardFilter(): void {
    const c = this.card;
    if (!c) return;
    this.card = null;
    mail.searchText = 'from:' + c.email;
    void mail.search();
  }

  cardBlock(): void {
    const c = this.card;
    if (!c) return;
    this.card = null;
    ui.open('rules', {
      account: mail.account,
      preset: {
        id: '',
        name: 'Block ' + c.email,
        field: 'from',
        op: 'contains',
        value: c.email,
        action: 'delete',
        moveTo: '',
        enabled: true,
      },
    });
  }

  // ---- source and print ----

  async openSource(): Promise<void> {
    const body = mail.body;
    if (!body) return;
    const gen = ++this.sourceGen;
    this.source = { loading: true, text: '' };
    let text: string;
    try {
      text = await backend.MessageSource(...where(body));
    } catch (e) {
      text = errorText(e);
    }
    if (gen === this.sourceGen) this.source = { loading: false, text: text ?? '' };
  }

  closeSource(): void {
    this.sourceGen++;
    this.source = null;
  }

  async print(): Promise<void> {
    const body = mail.body;
    if (!body) {
      this.say('⚠ no message');
      return;
    }
    this.say('🖨 …', true);
    try {
      await printInFrame(printDocument(body, i18n.lang));
      this.say('');
    } catch (e) {
      this.say('⚠ ' + errorText(e));
    }
  }

  // ---- actions on the open message ----

  toggleFlag(): void {
    if (mail.body) void mail.toggleFlag(mail.body.meta);
  }

  remove(): void {
    if (mail.body) void mail.deleteOne(mail.body.meta);
  }
}

/**
 * Into a new browser tab that can't reach back (no opener) and isn't told where the link was
 * (no referrer); the desktop window hands the same request to the user's browser.
 */
function openOutside(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function saveOpenItems(): MenuItem[] {
  return [
    { id: 'download', icon: '⬇', label: t('att.download') },
    { id: 'open', icon: '↗', label: t('att.openWindow') },
  ];
}

export const reader = new Reader();

/**
 * Starts a reply, reply to all or forward of the open message in a compose form. A reply first
 * remembers the sender as a contact (best effort); a forward carries the original's attachments.
 */
export async function replyTo(kind: ReplyKind): Promise<void> {
  const body = mail.body;
  if (!body) return;
  const account = body.meta.accountId || mail.account;
  if (kind !== 'forward') {
    const name = (body.meta.fromName ?? '').trim();
    backend.AddContact(name || body.meta.from, body.meta.from).catch(() => {});
  }
  const own = mail.accountById(account)?.email ?? '';
  const preset = replyPreset(kind, body, own, i18n.lang);
  const attachments =
    kind === 'forward' && body.attachments?.length
      ? await messageAttachments(account, body.meta.folder, body.meta.uid, body.attachments)
      : undefined;
  mail.compose({ accountId: account, ...preset, attachments });
}
