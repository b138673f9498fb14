// Text helpers of the message reader: escaping, subjects, recipients, attachments.

/** Escapes text for HTML element content. */
export function escapeHTML(s: string): string {
  return String(s ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

/** Escapes text for a quoted attribute value (either quote style). */
export function escapeAttr(s: string): string {
  return escapeHTML(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/** "Re: x" for x, but "RE: x" stays as it is. */
export function subjectWithPrefix(subject: string, prefix: string): string {
  const s = subject ?? '';
  return s.toLowerCase().startsWith(prefix.toLowerCase()) ? s : prefix + ' ' + s;
}

export interface Recipient {
  name: string;
  email: string;
}

/** The entries of an address line: `name <address>` or a bare address. */
export function splitRecipients(line: string): Recipient[] {
  return (line ?? '')
    .split(',')
    .map((e) => e.trim())
    .filter((e) => e !== '')
    .map((entry) => {
      const m = /^(.*?)\s*<([^<>]*)>$/.exec(entry);
      if (!m) return { name: '', email: entry };
      let name = m[1].trim();
      if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim();
      return { name, email: m[2].trim() };
    });
}

/** Cc of a reply to all: everyone on To and Cc but the user. */
export function replyAllCc(to: string, cc: string, ownAddress: string): string {
  const own = (ownAddress ?? '').trim().toLowerCase();
  return [to ?? '', cc ?? '']
    .join(', ')
    .split(',')
    .map((e) => e.trim())
    // Without an own address nothing can be left out (every text "contains" the empty one).
    .filter((e) => e !== '' && !(own && e.toLowerCase().includes(own)))
    .join(', ');
}

export function attachmentIcon(contentType: string, filename: string): string {
  const type = (contentType ?? '').toLowerCase();
  const name = (filename ?? '').toLowerCase();
  const ext = (...exts: string[]) => exts.some((e) => name.endsWith(e));
  if (type.startsWith('image/')) return '🖼️';
  if (type.includes('pdf') || ext('.pdf')) return '📕';
  if (type.includes('word') || ext('.doc', '.docx')) return '📘';
  if (type.includes('spreadsheet') || type.includes('excel') || ext('.xls', '.xlsx')) return '📗';
  if (type.includes('zip') || ext('.zip', '.rar', '.7z')) return '🗜️';
  return '📎';
}

/** A fresh script nonce: two random base-36 strings joined. */
export function nonce(): string {
  const r = crypto.getRandomValues(new Uint32Array(4));
  // Two 64-bit halves, each written in base 36.
  const half = (hi: number, lo: number) => ((BigInt(hi) << 32n) | BigInt(lo)).toString(36);
  return half(r[0], r[1]) + half(r[2], r[3]);
}
