// How events and calendar accounts look.
export const DEFAULT_EVENT_COLOR = '#0f6cbd';

/** The event's colour, or the default blue; only colour texts reach the style. */
export function eventColor(e: { color: string }): string {
  return /^#[0-9a-f]{3,8}$/i.test(e.color) ? e.color : DEFAULT_EVENT_COLOR;
}

/** Text of a calendar account in lists: its name, else its user name. */
export function accountLabel(a: { name: string; username: string }): string {
  return a.name || a.username;
}
