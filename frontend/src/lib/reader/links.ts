// What a click on a link in a message may do. Only web addresses leave (in the user's browser, with
// no opener and no referrer) and mailto: opens a compose tab; a link whose text shows one domain
// while its address goes to another is asked about first; every other scheme stays closed.
export type LinkAction =
  | { kind: 'open'; url: string }
  | { kind: 'ask'; url: string; real: string; shown: string }
  // The core decodes the address's fields (ParseMailto), as it does for `kestro mailto:`.
  | { kind: 'compose'; uri: string }
  | { kind: 'refuse' };

/** The host an address goes to, lower case and without "www."; '' when it is no web address. */
export function hostOf(url: string): string {
  try {
    const u = new URL(url);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    return bare(u.hostname);
  } catch {
    return '';
  }
}

function bare(host: string): string {
  return host.toLowerCase().replace(/\.$/, '').replace(/^www\./, '');
}

// A whole text that reads as an address or a domain: an optional scheme, a host of two or more
// labels ending in a name of letters, then an optional port and path.
const SHOWN = /^(?:https?:\/\/)?((?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+\p{L}{2,})\.?(?::\d+)?(?:[/?#]\S*)?$/iu;

// A file's name reads like a domain ("report.pdf"): without a scheme or "www." these endings are
// taken for files.
const FILE_ENDINGS = new Set(
  'pdf doc docx odt xls xlsx ods ppt pptx odp txt csv ics vcf zip gz tar rar 7z jpg jpeg png gif svg webp heic mp3 mp4 mov avi htm html eml msg xml json'.split(' '),
);

/** The domain a link's text shows (in the form its address would carry); '' when it shows none. */
export function shownHost(text: string): string {
  const t = text.trim();
  const m = SHOWN.exec(t);
  if (!m) return '';
  const ending = m[1].slice(m[1].lastIndexOf('.') + 1).toLowerCase();
  if (FILE_ENDINGS.has(ending) && !/^(?:https?:\/\/|www\.)/i.test(t)) return '';
  try {
    // The address form (punycode) of a domain written in any script.
    return bare(new URL('http://' + m[1]).hostname);
  } catch {
    return '';
  }
}

/** True when one domain is the other or inside it (login.bank.example under bank.example). */
function sameSite(a: string, b: string): boolean {
  return a === b || a.endsWith('.' + b) || b.endsWith('.' + a);
}

/** What a click on a link with this address and text does. */
export function linkAction(href: string, text: string): LinkAction {
  if (/^mailto:/i.test(href)) return { kind: 'compose', uri: href };
  const real = hostOf(href);
  if (!real) return { kind: 'refuse' };
  const shown = shownHost(text);
  if (shown && !sameSite(shown, real)) return { kind: 'ask', url: href, real, shown };
  return { kind: 'open', url: href };
}
