// Text lookup in the current language, with Romanian as the fallback and the key itself last.
import { CATALOG } from './catalog';
import { type Lang } from './languages';

export type Params = Record<string, string | number>;

export const i18n = $state<{ lang: Lang }>({ lang: 'ro' });

export function lookup(lang: string, key: string, params?: Params): string {
  let text = CATALOG[lang as Lang]?.[key] ?? CATALOG.ro[key] ?? key;
  if (params) for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
  return text;
}

/** The text of a key in the current language (reactive: re-renders when the language changes). */
export function t(key: string, params?: Params): string {
  return lookup(i18n.lang, key, params);
}
