// The avatar widget's rules: initials, colour and which domain picture to show.

/** Up to two upper-case letters for a person. */
export function initials(name: string, email: string): string {
  const source = (name ?? '').trim() || (email ?? '').trim() || '?';
  const parts = source.split(/[\s@.]+/).filter((p) => p !== '');
  if (parts.length === 0) return '?';
  // Array.from walks code points, so a letter outside the BMP is never cut in half.
  const chars =
    parts.length === 1 ? Array.from(parts[0]).slice(0, 2) : [Array.from(parts[0])[0], Array.from(parts[1])[0]];
  return chars.join('').toUpperCase();
}

/** 32-bit FNV-1a over UTF-16 code units, as a signed value. */
function fnv1a(text: string): number {
  let h = 2166136261 | 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h;
}

/** A stable hue per person; the name stands in when there is no address. */
export function avatarHue(email: string, name: string): number {
  const key = (email ?? '').trim().toLowerCase() || (name ?? '').trim().toLowerCase() || '?';
  return Math.abs(fnv1a(key)) % 360;
}

/** Contrast of white text on the HSL colour (saturation and lightness in percent). */
export function whiteContrast(hue: number, s: number, l: number): number {
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const channel = (n: number) => {
    const k = (n + hue / 30) % 12;
    const c = l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const lum = 0.2126 * channel(0) + 0.7152 * channel(8) + 0.0722 * channel(4);
  return 1.05 / (lum + 0.05);
}

/**
 * The avatar's colour: its hue at 55 % saturation and 42 % lightness, darkened where white
 * letters would fall short of 4.5:1 (yellows and greens).
 */
export function avatarColor(email: string, name: string): string {
  const hue = avatarHue(email, name);
  let l = 42;
  while (l > 20 && whiteContrast(hue, 55, l) < 4.5) l -= 1;
  return `hsl(${hue}, 55%, ${l}%)`;
}

/** Public web-mail services: their icon says nothing about the sender, so it is only a badge. */
export const WEBMAIL_DOMAINS: ReadonlySet<string> = new Set([
  'gmail.com',
  'googlemail.com',
  'yahoo.com',
  'yahoo.co.uk',
  'outlook.com',
  'hotmail.com',
  'live.com',
  'msn.com',
  'icloud.com',
  'me.com',
  'mac.com',
  'aol.com',
  'gmx.com',
  'gmx.de',
  'gmx.net',
  'web.de',
  'mail.ru',
  'yandex.ru',
  'yandex.com',
  'zoho.com',
  'protonmail.com',
  'proton.me',
  'fastmail.com',
  'tutanota.com',
  'mail.com',
  'qq.com',
  '163.com',
  '126.com',
  'naver.com',
  'daum.net',
  'hanmail.net',
  'seznam.cz',
  'libero.it',
  'orange.fr',
]);

/** The domain of an address with exactly one "@", lower-cased; '' otherwise. */
export function domainOf(email: string): string {
  const parts = (email ?? '').trim().toLowerCase().split('@');
  return parts.length === 2 ? parts[1].trim() : '';
}

export interface AvatarPicture {
  kind: 'company' | 'webmail' | 'none';
  domain: string;
}

/** Which icon an address gets: its company's, a web-mail badge, or none. */
export function avatarPicture(email: string): AvatarPicture {
  const domain = domainOf(email);
  if (!domain) return { kind: 'none', domain: '' };
  const labels = domain.split('.');
  // Three labels first, so that e.g. mail.yahoo.co.uk finds yahoo.co.uk rather than co.uk.
  for (const n of [3, 2]) {
    if (labels.length < n) continue;
    const tail = labels.slice(-n).join('.');
    if (WEBMAIL_DOMAINS.has(tail)) return { kind: 'webmail', domain: tail };
  }
  return { kind: 'company', domain };
}

export function badgeSize(size: number): number {
  return Math.max(12, Math.round(0.44 * size));
}

export function initialsFontSize(size: number): number {
  return Math.round(0.36 * size);
}
