// The page's own application menu, for the browser front where no native menu bar exists: the
// native menu's items in its order and grouping, with its labels. Quit is left out (a browser tab
// is closed by the browser); items that would do nothing right now are shown disabled.
import type { MenuItem } from './ui.svelte';

/** The actions the native menu sends as `menu:` + id; the page's menu picks the same ids. */
export const MENU_ACTIONS = [
  'compose', 'newfolder', 'sync', 'contacts', 'offline', 'settings', 'signature', 'rules', 'datadir', 'delete',
] as const;
export type MenuAction = (typeof MENU_ACTIONS)[number];

/** What decides whether an item can act. */
export interface MenuState {
  /** An account is selected. */
  account: boolean;
  /** The selected account is in the account list. */
  accountKnown: boolean;
  offline: boolean;
  syncing: boolean;
}

/** The items, given the native menu's labels (menuLabels) and the current state. */
export function appMenuItems(labels: Record<string, string>, s: MenuState): MenuItem[] {
  const item = (id: MenuAction | 'about', label: string, icon: string, disabled = false, danger = false): MenuItem => ({
    id, label, icon, disabled, danger,
  });
  const div: MenuItem = { divider: true };
  return [
    item('compose', labels.compose, '✏️', !s.account),
    item('newfolder', labels.newfolder, '➕', !s.account),
    div,
    item('sync', labels.sync, '⟳', !s.account || s.offline || s.syncing),
    div,
    item('contacts', labels.contacts, '👥'),
    item('offline', labels.offline, s.offline ? '🌐' : '✈️'),
    div,
    item('settings', labels.settingsItem, '🛠️'),
    div,
    item('signature', labels.signature, '✒️', !s.account),
    item('rules', labels.rules, '⚙️', !s.account),
    div,
    item('datadir', labels.datadir, '📂'),
    item('delete', labels.delete, '🗑️', !s.accountKnown, true),
    div,
    item('about', labels.about, 'ℹ️'),
  ];
}
