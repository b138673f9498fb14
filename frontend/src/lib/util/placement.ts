// Where a popup opens so that it stays inside the window with an 8-pixel margin.
const M = 8;

/** Context menu at the pointer: upwards when it would end within 8 px of the bottom, left at the right edge. */
export function placeMenu(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  let top = y;
  if (y + h > winH - M) top = Math.max(M, y - h);
  let left = x;
  if (x + w > winW - M) left = Math.max(M, winW - M - w);
  return { left, top };
}

/** A card 6 px below the click, kept inside the window (moved left, or above the click). */
export function placeCard(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  let top = y + 6;
  if (top + h > winH - M) top = Math.max(M, y - h - 6);
  let left = x;
  if (left + w > winW - M) left = Math.max(M, winW - M - w);
  return { left, top };
}
