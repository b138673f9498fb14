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
