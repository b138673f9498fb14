import { LANGS, type Lang } from '../languages';
import ro from './ro';
import en from './en';
import fr from './fr';
import de from './de';
import es from './es';
import it from './it';
import uk from './uk';
import ja from './ja';
import zh from './zh';
import ko from './ko';
import page from './page';
import errors from './errors';
import triage from './triage';
import unified from './unified';
import threads from './threads';
import download from './download';
import search from './search';

const base: Record<Lang, Record<string, string>> = { ro, en, fr, de, es, it, uk, ja, zh, ko };

// Each language's dictionary with the blocks kept in files of their own (one text per language
// side by side) merged in.
export const CATALOG = Object.fromEntries(
  LANGS.map(({ code }) => [
    code,
    {
      ...base[code],
      ...page[code],
      ...errors[code],
      ...triage[code],
      ...unified[code],
      ...threads[code],
      ...download[code],
      ...search[code],
    },
  ]),
) as Record<Lang, Record<string, string>>;
