// Sizes, dates and counts as shown throughout the interface.

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** "1.5 KB", "500 B", "20 KB"; empty for no value or 0. */
export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes)) return '';
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // Decide on the shown value after rounding, so 9.99 KB prints "10 KB" rather than "10.0 KB"
  // and 1023.9 KB prints "1.0 MB" rather than "1024 KB".
  for (;;) {
    const oneDecimal = unit > 0 && Math.round(Math.abs(value) * 10) < 100;
    const shown = oneDecimal ? Math.round(value * 10) / 10 : Math.round(value);
    if (Math.abs(shown) >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit++;
      continue;
    }
    return (oneDecimal ? shown.toFixed(1) : String(shown)) + ' ' + UNITS[unit];
  }
}

// Building a formatter is costly and lists format hundreds of dates, so they are kept per locale.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(lang: string, name: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = lang + '\n' + name;
  let fmt = dateFormats.get(key);
  if (!fmt) {
    try {
      fmt = new Intl.DateTimeFormat(lang || undefined, options);
    } catch {
      // An unknown language tag falls back to the web view's own locale.
      fmt = new Intl.DateTimeFormat(undefined, options);
    }
    dateFormats.set(key, fmt);
  }
  return fmt;
}

/** The date of an instant text, or null when it is empty, unreadable or the core's empty instant (year 1). */
function readDate(iso: string | null | undefined): Date | null {
  if (!iso) return null;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1) return null;
  return d;
}

/** Lists: "09:05" today, else "5 Mar", with the year when it is not the current one. */
export function formatDateShort(iso: string, lang: string, now: Date = new Date()): string {
  const d = readDate(iso);
  if (!d) return '';
  const sameYear = d.getFullYear() === now.getFullYear();
  if (sameYear && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    // h23 rather than hour12:false: the latter shows midnight as "24:00" in some engines.
    return dateFormat(lang, 'hm', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);
  }
  if (sameYear) return dateFormat(lang, 'dm', { day: 'numeric', month: 'short' }).format(d);
  return dateFormat(lang, 'dmy', { day: 'numeric', month: 'short', year: 'numeric' }).format(d);
}

/** Reader, quotes and print: weekday, day, month, year, hours and minutes in the locale's order. */
export function formatDateLong(iso: string, lang: string): string {
  const d = readDate(iso);
  if (!d) return '';
  return dateFormat(lang, 'long', {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(d);
}

/** A time of day as hours and minutes in the locale's form ("12:03"). */
export function formatClock(ms: number, lang: string): string {
  return dateFormat(lang, 'hm', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
}

/** Sync log: the locale's time of day (with seconds); the raw text when it can't be read. */
export function formatTime(iso: string, lang: string): string {
  const d = iso ? new Date(iso) : null;
  if (!d || Number.isNaN(d.getTime())) return iso ?? '';
  return dateFormat(lang, 'time', { timeStyle: 'medium' }).format(d);
}

const numberFormats = new Map<string, Intl.NumberFormat>();

/** A count with the locale's digit grouping. */
export function formatCount(n: number, lang: string): string {
  let fmt = numberFormats.get(lang);
  if (!fmt) {
    try {
      fmt = new Intl.NumberFormat(lang || undefined);
    } catch {
      fmt = new Intl.NumberFormat(undefined);
    }
    numberFormats.set(lang, fmt);
  }
  return fmt.format(n);
}
