// The ten interface languages, in menu order, with their labels and flags.
export const LANGS = [
  { code: 'ro', label: 'Română', flag: '🇷🇴' },
  { code: 'en', label: 'English', flag: '🇬🇧' },
  { code: 'fr', label: 'Français', flag: '🇫🇷' },
  { code: 'de', label: 'Deutsch', flag: '🇩🇪' },
  { code: 'es', label: 'Español', flag: '🇪🇸' },
  { code: 'it', label: 'Italiano', flag: '🇮🇹' },
  { code: 'uk', label: 'Українська', flag: '🇺🇦' },
  { code: 'ja', label: '日本語', flag: '🇯🇵' },
  { code: 'zh', label: '中文', flag: '🇨🇳' },
  { code: 'ko', label: '한국어', flag: '🇰🇷' },
] as const;

export type Lang = (typeof LANGS)[number]['code'];

export const isLang = (v: unknown): v is Lang => LANGS.some((l) => l.code === v);

/** The language at start: the stored one, else the web view's, else Romanian. */
export function initialLang(stored: string | null, reported: string | undefined): Lang {
  if (isLang(stored)) return stored;
  const two = (reported ?? '').slice(0, 2).toLowerCase();
  return isLang(two) ? two : 'ro';
}
