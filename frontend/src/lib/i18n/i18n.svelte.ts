// Text lookup in the current language, with Romanian as the fallback and the key itself last.
import { CATALOG } from './catalog';
import { type Lang } from './languages';
import { formatCount } from '../util/format';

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

/** The plural forms the interface languages give whole numbers. A text with a count has one key
 *  per form (`key.one`, `key.few`, `key.many`, `key.other`) in every language, the same text
 *  repeated where a language makes no difference. */
export const PLURAL_FORMS = ['one', 'few', 'many', 'other'] as const;

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralForm(lang: string, n: number): string {
  let rules = pluralRules.get(lang);
  if (!rules) {
    try {
      rules = new Intl.PluralRules(lang);
    } catch {
      rules = new Intl.PluralRules('en');
    }
    pluralRules.set(lang, rules);
  }
  const form = rules.select(n);
  return (PLURAL_FORMS as readonly string[]).includes(form) ? form : 'other';
}

/** The form of `key` the language's rules choose for n, with {n} written the language's way. */
export function lookupCount(lang: string, key: string, n: number, params?: Params): string {
  return lookup(lang, `${key}.${pluralForm(lang, n)}`, { ...params, n: formatCount(n, lang) });
}

/** `t` for a text with a count. */
export function tn(key: string, n: number, params?: Params): string {
  return lookupCount(i18n.lang, key, n, params);
}
