// Compose tabs as data: their saved form, the content rule, the signature and the message they
// send. No state and no calls here.
import type { ComposeMessage, MailtoFields, Signature } from '../core/types';
import { escapeHTML } from '../util/html';

/** The fields a new tab starts with (reply, forward, an address card, the toolbar). */
export interface ComposePreset {
  accountId?: string;
  to?: string;
  cc?: string;
  bcc?: string;
  subject?: string;
  html?: string;
  /** A forward's attachments, carried over from the original. */
  attachments?: TabAttachment[];
}

export interface TabAttachment {
  filename: string;
  contentType: string;
  /** The file's bytes in base64. */
  content: string;
  size: number;
}

export interface ComposeTab {
  tid: string;
  accountId: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  html: string;
  attachments: TabAttachment[];
  draftUid: number;
  sigApplied: boolean;
  touched: boolean;
  /** The body before the signature was added; present once the signature has been handled. */
  sigBase?: string;
}

/** The separator put between the body and the signature. */
export const SIG_SEPARATOR = '<br><br>--<br>';

/** A tab id: "t", the creation time in milliseconds, "-" and the page's running counter. */
export function makeTid(nowMs: number, counter: number): string {
  return `t${nowMs}-${counter}`;
}

export interface TabFields {
  accountId: string;
  to?: string;
  cc?: string;
  bcc?: string;
  subject?: string;
  html?: string;
  attachments?: TabAttachment[];
  draftUid?: number;
  sigApplied?: boolean;
  sigBase?: string;
}

/** A fresh, untouched tab. */
export function makeTab(tid: string, f: TabFields): ComposeTab {
  return ordered({
    tid,
    accountId: f.accountId,
    to: f.to ?? '',
    cc: f.cc ?? '',
    bcc: f.bcc ?? '',
    subject: f.subject ?? '',
    html: f.html ?? '',
    attachments: f.attachments ?? [],
    draftUid: f.draftUid ?? 0,
    sigApplied: f.sigApplied ?? false,
    touched: false,
    sigBase: f.sigBase,
  });
}

/** The tab with its keys in the saved order (sigBase only once the signature was handled). */
function ordered(t: ComposeTab): ComposeTab {
  const out: ComposeTab = {
    tid: t.tid,
    accountId: t.accountId,
    to: t.to,
    cc: t.cc,
    bcc: t.bcc,
    subject: t.subject,
    html: t.html,
    attachments: t.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, content: a.content, size: a.size })),
    draftUid: t.draftUid,
    sigApplied: t.sigApplied,
    touched: t.touched,
  };
  if (t.sigApplied) out.sigBase = t.sigBase ?? '';
  return out;
}

/** The saved state: the tabs in strip order. */
export function serialiseTabs(tabs: ComposeTab[]): string {
  return JSON.stringify(tabs.map(ordered));
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

function attachmentFrom(v: unknown): TabAttachment | null {
  if (!v || typeof v !== 'object') return null;
  const a = v as Record<string, unknown>;
  if (typeof a.content !== 'string') return null;
  return { filename: str(a.filename), contentType: str(a.contentType) || 'application/octet-stream', content: a.content, size: num(a.size) };
}

function tabFrom(v: unknown): ComposeTab | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.tid !== 'string' || !o.tid || typeof o.accountId !== 'string') return null;
  return ordered({
    tid: o.tid,
    accountId: o.accountId,
    to: str(o.to),
    cc: str(o.cc),
    bcc: str(o.bcc),
    subject: str(o.subject),
    html: str(o.html),
    attachments: Array.isArray(o.attachments) ? o.attachments.map(attachmentFrom).filter((a) => a !== null) : [],
    draftUid: num(o.draftUid),
    sigApplied: o.sigApplied === true,
    touched: o.touched === true,
    sigBase: str(o.sigBase),
  });
}

/** The tabs of a saved state; anything that is not a list of tabs gives none. */
export function parseTabs(text: string): ComposeTab[] {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const seen = new Set<string>();
  const tabs: ComposeTab[] = [];
  for (const item of v) {
    const tab = tabFrom(item);
    if (!tab || seen.has(tab.tid)) continue;
    seen.add(tab.tid);
    tabs.push(tab);
  }
  return tabs;
}

/** The text of an HTML body: tags removed, no-break spaces as blanks, trimmed. */
export function bodyText(html: string): string {
  return (html ?? '').replace(/<[^>]*>/g, '').replace(/&nbsp;/g, ' ').trim();
}

/** Whether the tab holds something worth a draft. */
export function hasContent(t: ComposeTab): boolean {
  if (t.to.trim() || t.subject.trim() || t.attachments.length > 0) return true;
  const text = bodyText(t.html);
  return text !== '' && text !== (t.sigBase ?? '').replace(/<[^>]*>/g, '').trim();
}

/** The signature's HTML, or '' when there is none to add (missing, disabled, empty). */
export function signatureHTML(sig: Signature | null | undefined): string {
  return sig && sig.enabled && (sig.html ?? '').trim() ? sig.html : '';
}

/** The body with the signature after the separator (the body alone without a signature). */
export function withSignature(base: string, signature: string): string {
  return signature ? base + SIG_SEPARATOR + signature : base;
}

/** The message a tab sends or keeps as a draft; Cc and Bcc only when they are shown. */
export function toMessage(t: ComposeTab, withCopies = true): ComposeMessage {
  return {
    accountId: t.accountId,
    to: t.to,
    cc: withCopies ? t.cc : '',
    bcc: withCopies ? t.bcc : '',
    subject: t.subject,
    html: t.html,
    attachments: t.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, content: a.content })),
  };
}

/** What the tab strip shows for a tab: the subject, else the To line, else '' (the caller's "new"). */
export function tabTitle(t: ComposeTab): string {
  return t.subject.trim() || t.to.trim();
}

/** A new message from a mailto: link: its plain-text body as lines of the editor's HTML. */
export function mailtoPreset(m: MailtoFields): ComposePreset {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const body = text(m.body);
  return {
    to: text(m.to),
    cc: text(m.cc),
    bcc: text(m.bcc),
    subject: text(m.subject),
    html: body ? body.split('\n').map(escapeHTML).join('<br>') : '',
  };
}
