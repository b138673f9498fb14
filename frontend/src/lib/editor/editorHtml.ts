// HTML put into an editable element of the page itself loads whatever it points to at once: a
// remote image in a quoted message would tell its sender the reply is being written. The editor
// therefore gets remote references parked in data attributes, and the sent HTML gets them back.
// Pasted and dropped HTML comes in the same way, so nothing in it runs in the page.
const PARKED = 'data-kestro-';
const PARKABLE = new Set(['src', 'srcset', 'background', 'poster', 'style', 'href', 'xlink:href']);
const REMOTE = /^\s*(https?:)?\/\//i;
const REMOTE_IN_CSS = /url\(\s*['"]?\s*(https?:)?\/\//i;
const SCRIPT_URL = /^[\s\u0000-\u001f]*(javascript|vbscript):/i;
const DROPPED = 'script, style, link, meta, base, iframe, frame, frameset, object, embed, template';

function parse(html: string): HTMLElement {
  // A parsed document is inert: nothing in it loads or runs.
  return new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html').body;
}

function loads(el: Element, name: string, value: string): boolean {
  switch (name) {
    case 'src':
    case 'background':
    case 'poster':
      return REMOTE.test(value);
    case 'srcset':
      return value.split(',').some((part) => REMOTE.test(part));
    case 'style':
      return REMOTE_IN_CSS.test(value);
    case 'href':
    case 'xlink:href':
      // A link loads nothing until followed; a picture inside SVG loads at once.
      return !/^(a|area)$/i.test(el.tagName) && REMOTE.test(value);
    default:
      return false;
  }
}

/** The HTML to show in the editor: no scripts, handlers or script URLs; remote references parked. */
export function toEditor(html: string): string {
  if (!html) return '';
  const body = parse(html);
  body.querySelectorAll(DROPPED).forEach((el) => el.remove());
  for (const el of body.querySelectorAll('*')) {
    for (const { name, value } of [...el.attributes]) {
      const n = name.toLowerCase();
      if (n.startsWith('on') || n.startsWith(PARKED) || SCRIPT_URL.test(value)) {
        el.removeAttribute(name);
      } else if (loads(el, n, value)) {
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
      const original = name.slice(PARKED.length);
      if (PARKABLE.has(original)) el.setAttribute(original, value);
    }
  }
  return body.innerHTML;
}
