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
