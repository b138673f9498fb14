// Fresh answers laid over what is already shown. The background download refreshes the list and
// the folder tree every few seconds while almost nothing visible changes: items equal to those
// shown keep their old objects, and an answer equal to the shown one as a whole is the old array
// itself, so the view redraws only what really changed (and nothing when nothing did).

/** Same own fields with the same values (the records of the core hold only primitives). */
export function sameRecord(a: object, b: object): boolean {
  if (a === b) return true;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  for (const k of ka) if (!Object.is(ra[k], rb[k]) || !(k in rb)) return false;
  return true;
}

/**
 * `fresh` with every item that equals the shown item of the same key replaced by that shown
 * object; `shown` itself when the result would hold exactly its objects in its order.
 */
export function reuseItems<T extends object>(shown: T[], fresh: T[], key: (item: T) => string): T[] {
  if (shown.length === 0) return fresh;
  const byKey = new Map<string, T>();
  for (const s of shown) byKey.set(key(s), s);
  let same = shown.length === fresh.length;
  const out = fresh.map((f, i) => {
    const s = byKey.get(key(f));
    const kept = s !== undefined && sameRecord(s, f) ? s : f;
    if (kept !== shown[i]) same = false;
    return kept;
  });
  return same ? shown : out;
}

/** The first `n` items of both lists are the same objects (both shorter: all of them, equal in number). */
export function samePrefix<T>(a: readonly T[], b: readonly T[], n: number): boolean {
  const len = Math.min(n, a.length);
  if (len !== Math.min(n, b.length)) return false;
  for (let i = 0; i < len; i++) if (a[i] !== b[i]) return false;
  return true;
}
