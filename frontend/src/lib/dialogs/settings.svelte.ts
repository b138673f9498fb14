// The settings dialog's state: the polling interval, what the current account keeps on this
// computer and the sender icons switch (all stored by the core at once) and the notification
// switch (a preference of the page), with the web view's permission for the hint.
import { backend } from '../core/bridge';
import { getText, K, setText } from '../core/prefs';
import { askNotifyPermission, notifyPermission } from '../shell/notify';
import { senderIcons, showSenderIcons } from '../shell/favicons.svelte';
import type { NotifyPermission } from './settings';

const SAVED_SHOWN_MS = 1500;

export class SettingsDialog {
  interval = $state(0);
  /** What the given account keeps on this computer. */
  keep = $state('all');
  keepAccount = $state('');
  notifyOn = $state(getText(K.notify) === '1');
  permission = $state<NotifyPermission>(notifyPermission());
  iconsOn = $state(senderIcons.on);
  /** The "saved" mark after an interval change. */
  saved = $state(false);
  private savedTimer: ReturnType<typeof setTimeout> | undefined;

  async load(account = ''): Promise<void> {
    try {
      this.interval = Number(await backend.GetSyncInterval()) || 0;
    } catch {
      /* the default shows */
    }
    try {
      this.iconsOn = (await backend.GetSenderIcons()) !== false;
    } catch {
      /* the page's own view shows */
    }
    this.keepAccount = account;
    if (!account) return;
    try {
      this.keep = String(await backend.GetKeepMail(account)) || 'all';
    } catch {
      /* the default shows */
    }
  }

  async setKeep(keep: string): Promise<void> {
    if (!this.keepAccount) return;
    const before = this.keep;
    this.keep = keep;
    try {
      await backend.SetKeepMail(this.keepAccount, keep);
    } catch {
      this.keep = before; // the core keeps its own; the choice shows what it kept
      return;
    }
    this.markSaved();
  }

  /** Stored by the core, which then asks the icon service for nothing while it is off. */
  async setSenderIcons(on: boolean): Promise<void> {
    const was = this.iconsOn;
    this.iconsOn = on;
    try {
      await backend.SetSenderIcons(on);
    } catch {
      this.iconsOn = was;
      return;
    }
    showSenderIcons(on);
    this.markSaved();
  }

  private markSaved(): void {
    this.saved = true;
    clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => (this.saved = false), SAVED_SHOWN_MS);
  }

  async setInterval(minutes: number): Promise<void> {
    this.interval = minutes;
    try {
      await backend.SetSyncInterval(minutes);
    } catch {
      return; // silent: the choice shows, the core keeps its own
    }
    this.markSaved();
  }

  async setNotify(on: boolean): Promise<void> {
    this.notifyOn = on;
    setText(K.notify, on ? '1' : '0');
    if (on && this.permission === 'default') this.permission = await askNotifyPermission();
  }

  dispose(): void {
    clearTimeout(this.savedTimer);
  }
}
