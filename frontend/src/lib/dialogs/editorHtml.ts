// HTML put into an editable element of the page itself loads whatever it points to at once: a
// remote image in a quoted message would tell its sender the reply is being written. The editor
// therefore gets remote references parked in data attributes, and the sent HTML gets them back.
const PARKED = 'data-kestro-';
const REMOTE = /^\s*(https?:)?\/\//i;
const REMOTE_IN_CSS = /url\(\s*['"]?\s*(https?:)?\/\//i;
const DROPPED = 'script, style, link, meta, base, iframe, frame, object, embed';

function parse(html: string): HTMLElement {
  // A parsed document is inert: nothing in it loads or runs.
  return new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html').body;
}

function loads(name: string, value: string): boolean {
  if (name === 'src' || name === 'background') return REMOTE.test(value);
  if (name === 'srcset') return value.split(',').some((part) => REMOTE.test(part));
  if (name === 'style') return REMOTE_IN_CSS.test(value);
  return false;
}

/** The HTML to show in the editor: no scripts or handlers, remote references parked. */
export function toEditor(html: string): string {
  if (!html) return '';
  const body = parse(html);
  body.querySelectorAll(DROPPED).forEach((el) => el.remove());
  for (const el of body.querySelectorAll('*')) {
    for (const { name, value } of [...el.attributes]) {
      const n = name.toLowerCase();
      if (n.startsWith('on') || n.startsWith(PARKED)) {
        el.removeAttribute(name);
      } else if (loads(n, value)) {
        el.removeAttribute(name);
        el.setAttribute(PARKED + n, value);
      }
    }
  }
  return body.innerHTML;
}

/** The editor's HTML as it is to be sent: parked references restored. */
export function fromEditor(html: string): string {
  if (!html.includes(PARKED)) return html;
  const body = parse(html);
  for (const el of body.querySelectorAll('*')) {
    for (const { name, value } of [...el.attributes]) {
      if (!name.startsWith(PARKED)) continue;
      el.removeAttribute(name);
      el.setAttribute(name.slice(PARKED.length), value);
    }
  }
  return body.innerHTML;
}
