// Geometry and fetch window of the virtual message list.

export const ROW_HEIGHT = 78;
/** One-line rows of the compact density: more than twice as many fit. */
export const COMPACT_ROW_HEIGHT = 36;
/** Rows cached per folder, minimum refresh size and fetch margin. */
export const PAGE = 200;
/** Rows drawn beyond each edge of the visible part. */
export const OVERSCAN = 6;
/** Height assumed before the list has been measured. */
const DEFAULT_VIEW_HEIGHT = 700;

export interface VisibleRange {
  first: number;
  last: number;
}

export function visibleRange(scrollTop: number, viewHeight: number | undefined, rowHeight = ROW_HEIGHT): VisibleRange {
  // Elastic scrolling can report a negative offset for a moment.
  const top = Math.max(0, scrollTop || 0);
  return {
    first: Math.floor(top / rowHeight),
    last: Math.ceil((top + (viewHeight || DEFAULT_VIEW_HEIGHT)) / rowHeight),
  };
}

/** Rows to draw, `to` exclusive; empty (from = to) when the range lies past the end. */
export function drawnRange(first: number, last: number, total: number): { from: number; to: number } {
  const to = Math.max(0, Math.min(total, last + OVERSCAN + 1));
  const from = Math.min(Math.max(0, first - OVERSCAN), to);
  return { from, to };
}

/** The rows to fetch so the loaded window covers the visible part with margin, or null when it does. */
export function windowFetch(
  first: number,
  last: number,
  total: number,
  loadedOffset: number,
  loadedCount: number,
): { offset: number; count: number } | null {
  if (total <= 0) return null;
  const needFrom = Math.max(0, first - PAGE);
  const needTo = Math.min(total, last + 2 * PAGE);
  if (needTo <= needFrom) return null; // scrolled past the end of a list that has shrunk
  if (needFrom >= loadedOffset && needTo <= loadedOffset + loadedCount) return null;
  const from = Math.max(0, first - 2 * PAGE);
  const to = Math.min(total, last + 3 * PAGE);
  return { offset: from, count: to - from };
}

/** Rows re-read on each side of the drawn ones when the list is refreshed. */
export const FRESH_MARGIN = PAGE / 2;

/**
 * The rows a refresh re-reads: the drawn ones with a margin, within the loaded window, from the
 * window's start when that is near the top (the stored first rows follow them). A small window,
 * or one the view has left, is read whole (at least a page).
 */
export function refreshSpan(first: number, last: number, loadedOffset: number, loadedCount: number): { offset: number; count: number } {
  const end = loadedOffset + loadedCount;
  let from = Math.max(loadedOffset, first - FRESH_MARGIN);
  let to = Math.min(end, last + FRESH_MARGIN + 1);
  if (from < PAGE) {
    from = loadedOffset;
    to = Math.max(to, Math.min(end, PAGE));
  }
  if (loadedCount < PAGE || to <= from || first >= end || last < loadedOffset) return { offset: loadedOffset, count: Math.max(loadedCount, PAGE) };
  return { offset: from, count: to - from };
}

/** The scroll position that brings a row fully into view, or null when it is already. */
export function scrollTarget(offset: number, scrollTop: number, viewHeight: number, rowHeight = ROW_HEIGHT): number | null {
  const h = viewHeight || DEFAULT_VIEW_HEIGHT;
  const top = offset * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  // Align the bottom, but never push the row's top out of a view lower than one row.
  if (bottom > scrollTop + h) return Math.min(top, bottom - h);
  return null;
}
