// Search fragments come from the core as escaped text with <mark> around matched words. They are
// shown as HTML, so anything but text and <mark> is reduced to its text first.
import { escapeHTML } from './html';

export function safeFragment(html: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  let out = '';
  for (const n of Array.from(doc.body.childNodes)) {
    if (n.nodeType === Node.ELEMENT_NODE && (n as Element).tagName === 'MARK') out += `<mark>${escapeHTML(n.textContent ?? '')}</mark>`;
    else out += escapeHTML(n.textContent ?? '');
  }
  return out;
}

/** A fragment shown on one line starts a few words before its first match, so the marked word
 *  stays whole in sight however narrow the row; the cut is shown as "…". */
export function leadIn(safe: string, words = 3): string {
  const at = safe.indexOf('<mark>');
  if (at <= 0) return safe;
  const before = safe.slice(0, at);
  const parts = before.split(/(\s+)/);
  // parts alternate word, space, word…; keep the last `words` words and the space after them.
  const kept: string[] = [];
  let n = 0;
  for (let i = parts.length - 1; i >= 0; i--) {
    if (parts[i].trim() && ++n > words) break;
    kept.unshift(parts[i]);
  }
  const tail = kept.join('');
  return tail.length < before.length ? '… ' + tail.replace(/^\s+/, '') + safe.slice(at) : safe;
}
