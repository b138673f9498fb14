// The settings dialog's pure parts: the polling intervals and their labels, and which hint goes
// under the notification switch.

/** Minutes between polls; 0 polls never (the inbox watchers still push new mail). */
export const INTERVALS = [0, 1, 2, 5, 10, 15, 30, 60] as const;

export function intervalLabel(minutes: number, t: (key: string, p?: Record<string, number>) => string): string {
  return minutes === 0 ? t('settings.manual') : t('settings.everyMin', { n: minutes });
}

/** What the web view allows: its permission, or 'unsupported' without desktop notifications. */
export type NotifyPermission = NotificationPermission | 'unsupported';

export function notifyHintKey(permission: NotifyPermission, on: boolean): string {
  if (permission === 'unsupported') return 'settings.notifyUnavailable';
  if (on && permission === 'denied') return 'settings.notifyBlocked';
  return 'settings.notifyHint';
}

/** What an account can keep on this computer (the core's forms); another stored "newest:N" is
 *  offered as well. */
export const KEEP_CHOICES = ['all', 'months:12', 'newest:1000', 'newest:5000', 'newest:20000'] as const;

export function keepChoices(current: string): string[] {
  const list: string[] = [...KEEP_CHOICES];
  if (/^newest:\d+$/.test(current) && !list.includes(current)) list.push(current);
  return list;
}

export function keepLabel(
  keep: string,
  t: (key: string, p?: Record<string, string | number>) => string,
  count: (n: number) => string,
): string {
  if (keep === 'months:12') return t('settings.keep.months');
  const m = /^newest:(\d+)$/.exec(keep);
  if (m) return t('settings.keep.newest', { n: count(Number(m[1])) });
  return t('settings.keep.all');
}
