// Documents the reader builds as text: the isolated message frame, the printable page, and the
// quote and fields of a reply or forward. Pure: everything they depend on comes in as arguments.
import type { MessageBody } from '../core/types';
import { i18n, lookup } from '../i18n/i18n.svelte';
import { formatDateLong } from '../util/format';
import { escapeHTML, replyAllCc, subjectWithPrefix } from '../util/html';

/** The frame's policy: only its own nonce script runs; remote images and fonts only when allowed. */
export function framePolicy(allowRemote: boolean, nonce: string): string {
  return (
    "default-src 'none'; " +
    (allowRemote ? 'img-src data: cid: http: https:;' : 'img-src data: cid:;') +
    " style-src 'unsafe-inline'; " +
    (allowRemote ? 'font-src data: http: https:;' : 'font-src data:;') +
    " script-src 'nonce-" +
    nonce +
    "';"
  );
}

const FRAME_STYLE =
  'html,body{margin:0}' +
  "body{font-family:'Segoe UI',system-ui,-apple-system,'Noto Sans','Helvetica Neue',Arial,sans-serif;" +
  'font-size:14px;line-height:1.5;color:#323130;padding:18px;overflow-wrap:anywhere;word-wrap:break-word}' +
  'img,table{max-width:100%}' +
  'img{height:auto}' +
  'a{color:#0f6cbd}' +
  'blockquote{border-left:2px solid #c8c6c4;margin:8px;padding:0 0 0 12px;color:#605e5c}';

/**
 * The message frame's whole document. `script` goes in verbatim: the page's own policy allows it
 * by its hash, so a single changed byte would stop it.
 */
export function frameDocument(html: string, allowRemote: boolean, nonce: string, script: string): string {
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(allowRemote, nonce)}">` +
    '<base target="_blank">' +
    `<style>${FRAME_STYLE}</style>` +
    `</head><body>${html ?? ''}<script nonce="${nonce}">${script}</script></body></html>`
  );
}

const PRINT_STYLE =
  "body{font-family:'Segoe UI',system-ui,-apple-system,'Noto Sans','Helvetica Neue',Arial,sans-serif;" +
  'font-size:13px;line-height:1.45;color:#000;padding:16px;margin:0;overflow-wrap:anywhere}' +
  'h1{font-size:19px;font-weight:600;margin:0 0 8px}' +
  'header div{margin:2px 0}' +
  'hr{border:0;border-top:1px solid #999;margin:12px 0}' +
  'pre{white-space:pre-wrap;font-family:inherit;margin:0}' +
  'img,table{max-width:100%}' +
  'blockquote{border-left:2px solid #999;margin:8px;padding:0 0 0 12px;color:#444}';

/**
 * A complete page for printing the message. It runs no script: the page prints it from a frame
 * of its own origin (`printInFrame`).
 */
export function printDocument(body: MessageBody, lang: string): string {
  const m = body.meta;
  const esc = escapeHTML;
  const name = (m.fromName ?? '').trim();
  const sender = name ? `<b>${esc(name)}</b> &lt;${esc(m.from)}&gt;` : `<b>${esc(m.from)}</b>`;
  let recipients = `${esc(lookup(lang, 'reader.to'))}: ${esc(m.to)}`;
  if (body.cc) recipients += ` · ${esc(lookup(lang, 'reader.cc'))}: ${esc(body.cc)}`;
  const files = (body.attachments ?? []).map((a) => a.filename);
  const content = body.html ? body.html : `<pre>${esc(body.text ?? '')}</pre>`;
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data: cid: http: https:; ' +
    `style-src 'unsafe-inline'; font-src data: http: https:; script-src 'none'">` +
    `<title>${esc(m.subject || 'Kestro')}</title>` +
    '<base target="_blank">' +
    `<style>${PRINT_STYLE}</style></head><body>` +
    '<header>' +
    `<h1>${esc(m.subject || lookup(lang, 'reader.noSubject'))}</h1>` +
    `<div>${sender}</div>` +
    `<div>${recipients}</div>` +
    `<div>${esc(formatDateLong(m.date, lang))}</div>` +
    (files.length ? `<div>📎 ${esc(files.join(', '))}</div>` : '') +
    '</header><hr>' +
    content +
    '</body></html>'
  );
}

const QUOTE_STYLE = 'border-left:2px solid #c8c6c4;margin:0 0 0 8px;padding-left:12px;color:#605e5c';

function senderLine(body: MessageBody): string {
  const m = body.meta;
  const name = (m.fromName ?? '').trim();
  return (name ? escapeHTML(name) + ' ' : '') + '&lt;' + escapeHTML(m.from ?? '') + '&gt;';
}

/** The quoted original under a reply: "On DATE, SENDER wrote:" in the interface language. */
export function quoteHTML(body: MessageBody, lang: string): string {
  const line = lookup(lang, 'quote.wrote', { date: escapeHTML(formatDateLong(body.meta.date, lang)), who: senderLine(body) });
  return `<br><br><blockquote style="${QUOTE_STYLE}">${line}<br>${body.html ?? ''}</blockquote>`;
}

/**
 * The original under a forward: the forwarded-message block (From, Date, Subject, To and Cc
 * when there is one) in the interface language, then the message as it was.
 */
export function forwardHTML(body: MessageBody, lang: string): string {
  const m = body.meta;
  const field = (key: string, value: string) => `${escapeHTML(lookup(lang, key))}: ${value}<br>`;
  return (
    '<br><br><div>' +
    `${escapeHTML(lookup(lang, 'quote.forwarded'))}<br>` +
    field('quote.from', senderLine(body)) +
    field('quote.date', escapeHTML(formatDateLong(m.date, lang))) +
    field('quote.subject', escapeHTML(m.subject ?? '')) +
    field('quote.to', escapeHTML(m.to ?? '')) +
    (body.cc ? field('quote.cc', escapeHTML(body.cc)) : '') +
    '</div><br>' +
    (body.html ?? '')
  );
}

export type ReplyKind = 'reply' | 'replyAll' | 'forward';

export interface ReplyFields {
  to: string;
  cc: string;
  subject: string;
  html: string;
}

/** The compose fields of a reply, reply to all or forward of `body`. */
export function replyPreset(kind: ReplyKind, body: MessageBody, accountAddress: string, lang: string = i18n.lang): ReplyFields {
  const m = body.meta;
  if (kind === 'forward') return { to: '', cc: '', subject: subjectWithPrefix(m.subject ?? '', 'Fwd:'), html: forwardHTML(body, lang) };
  const html = quoteHTML(body, lang);
  return {
    to: m.from ?? '',
    cc: kind === 'replyAll' ? replyAllCc(m.to, body.cc, accountAddress) : '',
    subject: subjectWithPrefix(m.subject ?? '', 'Re:'),
    html,
  };
}
