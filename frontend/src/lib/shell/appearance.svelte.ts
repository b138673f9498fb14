// The page's looks the user chooses: the theme (light, dark or as the system says) and the
// density of the message list (the rows of old, or compact one-line rows) and where an open
// message shows in a wide window (right of the list, below it, or in the list's place). Kept in local storage,
// applied as data attributes of the root element that the style sheet reads.
import { tellWindowTheme } from '../core/bridge';
import { getText, K, setText } from '../core/prefs';
import { COMPACT_ROW_HEIGHT, ROW_HEIGHT } from '../util/virtual';

export const THEMES = ['system', 'light', 'dark'] as const;
export const DENSITIES = ['comfortable', 'compact'] as const;
export const READER_PLACES = ['right', 'below', 'off'] as const;
export type Theme = (typeof THEMES)[number];
export type Density = (typeof DENSITIES)[number];
export type ReaderPlace = (typeof READER_PLACES)[number];

const oneOf = <T extends string>(list: readonly T[], v: string | null, fallback: T): T =>
  (list as readonly string[]).includes(v ?? '') ? (v as T) : fallback;

function systemDark(): MediaQueryList | null {
  return typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
}

class Appearance {
  theme = $state<Theme>(oneOf(THEMES, getText(K.theme), 'system'));
  density = $state<Density>(oneOf(DENSITIES, getText(K.density), 'comfortable'));
  reader = $state<ReaderPlace>(oneOf(READER_PLACES, getText(K.readerPlace), 'right'));
  /** The system's own preference, followed while the theme is "system". */
  systemIsDark = $state(systemDark()?.matches ?? false);

  /** The theme in force. */
  get dark(): boolean {
    return this.theme === 'dark' || (this.theme === 'system' && this.systemIsDark);
  }

  /** Height of one message row in pixels. */
  get rowHeight(): number {
    return this.density === 'compact' ? COMPACT_ROW_HEIGHT : ROW_HEIGHT;
  }

  setTheme(theme: Theme): void {
    this.theme = theme;
    setText(K.theme, theme);
    this.apply();
  }

  setDensity(density: Density): void {
    this.density = density;
    setText(K.density, density);
    this.apply();
  }

  setReader(place: ReaderPlace): void {
    this.reader = place;
    setText(K.readerPlace, place);
  }

  /** Marks the root element; once at start it also follows the system's changes. */
  apply(): void {
    const root = document.documentElement;
    root.dataset.theme = this.dark ? 'dark' : 'light';
    root.dataset.density = this.density;
    tellWindowTheme(this.theme, this.dark);
  }

  start(): void {
    systemDark()?.addEventListener('change', (e) => {
      this.systemIsDark = e.matches;
      this.apply();
    });
    this.apply();
  }
}

export const appearance = new Appearance();
