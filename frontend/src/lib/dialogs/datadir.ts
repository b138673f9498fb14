// Checking a data folder typed by hand (the browser has no folder dialog) before the core moves
// the data there. The core refuses the same cases; this says why in the user's language.

/** Absolute in the forms a desktop system writes: /…, C:\… or C:/…, \\server\…. */
const ABSOLUTE = /^(\/|[A-Za-z]:[\\/]|\\\\)/;

export function dataPathError(text: string): '' | 'datadir.errPathEmpty' | 'datadir.errPathRelative' {
  const path = text.trim();
  if (!path) return 'datadir.errPathEmpty';
  if (!ABSOLUTE.test(path)) return 'datadir.errPathRelative';
  return '';
}
