// Open/closed state of the page's dialogs, context menu and popups. One context menu at a time.

export interface MenuItem {
  id?: string;
  label?: string;
  icon?: string;
  danger?: boolean;
  divider?: boolean;
  header?: boolean;
  value?: string;
  sub?: MenuItem[];
}

export interface OpenMenu {
  x: number;
  y: number;
  items: MenuItem[];
  pick: (id: string, value?: string) => void;
}

export type DialogName =
  | 'addAccount' | 'syncLog' | 'newFolder' | 'emptyFolder' | 'deleteAccount' | 'dataDir' | 'dataDirPath'
  | 'settings' | 'contacts' | 'signature' | 'rules';

class UI {
  menu = $state<OpenMenu | null>(null);
  dialog = $state<DialogName | null>(null);
  langMenu = $state(false);
  /** Arguments of the open dialog (target account, folder, result text…). */
  args = $state<Record<string, unknown>>({});

  openMenu(x: number, y: number, items: MenuItem[], pick: OpenMenu['pick']): void {
    this.menu = { x, y, items, pick };
  }

  closeMenu(): void {
    this.menu = null;
  }

  open(name: DialogName, args: Record<string, unknown> = {}): void {
    this.menu = null;
    this.args = args;
    this.dialog = name;
  }

  close(name?: DialogName): void {
    if (!name || this.dialog === name) this.dialog = null;
  }
}

export const ui = new UI();
