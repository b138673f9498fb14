// Desktop notifications for new unread mail. The first check of an account after start only
// records its high-water mark, so mail already there at start never pops up.
import { backend } from '../core/bridge';
import { getText, K } from '../core/prefs';
import type { Folder, MessageMeta } from '../core/types';
import { t, tn } from '../i18n/i18n.svelte';
import { inboxName } from '../util/folders';

const marks = new Map<string, number>();

/** The web view's notification permission, or 'unsupported' when it has no notifications. */
export function notifyPermission(): NotificationPermission | 'unsupported' {
  return typeof Notification === 'undefined' ? 'unsupported' : Notification.permission;
}

/** Asks the web view for permission; the permission afterwards (a failure leaves it as it was). */
export async function askNotifyPermission(): Promise<NotificationPermission | 'unsupported'> {
  if (typeof Notification === 'undefined') return 'unsupported';
  try {
    return await Notification.requestPermission();
  } catch {
    return Notification.permission;
  }
}

export function notificationsEnabled(): boolean {
  return getText(K.notify) === '1' && typeof Notification !== 'undefined' && Notification.permission === 'granted';
}

/** Title and body of the notification for these new messages. */
export function notificationText(fresh: MessageMeta[]): { title: string; body: string } {
  if (fresh.length === 1) {
    const m = fresh[0];
    return { title: m.fromName.trim() || m.from || t('notif.newMessage'), body: m.subject || '' };
  }
  return {
    title: tn('count.newMessages', fresh.length),
    body: fresh.slice(0, 4).map((m) => m.subject || '—').join('\n'),
  };
}

/** The new unread rows above the previous mark; records the new mark. Null on the first check. */
export function newSinceMark(account: string, rows: MessageMeta[]): MessageMeta[] | null {
  const top = Math.max(0, ...rows.map((m) => m.uid));
  const prev = marks.get(account);
  marks.set(account, top);
  if (prev === undefined) return null;
  return rows.filter((m) => m.uid > prev && !m.seen);
}

/**
 * Records every account's mark at start, so that the first new mail after start already pops up
 * (a mark taken at the first change would swallow it).
 */
export async function primeMarks(accounts: string[], foldersOf: (account: string) => Folder[]): Promise<void> {
  await Promise.all(
    accounts.map(async (account) => {
      if (marks.has(account)) return;
      try {
        const rows = (await backend.ListMessagesRange(account, inboxName(foldersOf(account)), 0, 15)).items ?? [];
        if (!marks.has(account)) marks.set(account, rows.length ? Math.max(...rows.map((m) => m.uid)) : 0);
      } catch {
        /* the first change records it instead */
      }
    }),
  );
}

export function resetMarks(): void {
  marks.clear();
}

/**
 * Shows a notification for the account's new unread inbox mail; `folders` are the account's
 * folders (to find its inbox) and `openMail` what clicking the notification does: with one new
 * message it opens that message, with several the inbox (uid 0).
 */
export async function checkNewMail(
  account: string,
  folders: Folder[],
  openMail: (account: string, inbox: string, uid: number) => void,
): Promise<void> {
  if (!notificationsEnabled()) return;
  const inbox = inboxName(folders);
  let rows: MessageMeta[];
  try {
    rows = (await backend.ListMessagesRange(account, inbox, 0, 15)).items ?? [];
  } catch {
    return;
  }
  if (rows.length === 0) return;
  const fresh = newSinceMark(account, rows);
  if (!fresh || fresh.length === 0) return;
  const { title, body } = notificationText(fresh);
  try {
    const n = new Notification(title, { body, tag: 'kestro-newmail', renotify: true } as NotificationOptions);
    const uid = fresh.length === 1 ? fresh[0].uid : 0;
    n.onclick = () => {
      openMail(account, inbox, uid);
      window.focus();
      n.close();
    };
  } catch {
    /* not shown: nothing else to do */
  }
}
