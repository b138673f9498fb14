import type { Lang } from '../languages';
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

export const CATALOG: Record<Lang, Record<string, string>> = { ro, en, fr, de, es, it, uk, ja, zh, ko };
